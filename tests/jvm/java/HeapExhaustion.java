import java.util.ArrayList;
import java.util.List;

/** Fills the heap until the JVM cannot allocate, and lets the OutOfMemoryError go. */
public class HeapExhaustion {
  static final List<long[]> HELD = new ArrayList<>();

  public static void main(String[] args) {
    System.out.println("filling the heap");
    while (true) {
      HELD.add(new long[128 * 1024]);
    }
  }
}
