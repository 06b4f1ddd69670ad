import java.util.ArrayList;
import java.util.List;

/**
 * Fills the heap until the JVM cannot allocate, and lets the OutOfMemoryError go. With
 * "oversized", it first asks for one array larger than the heap, which fails at once.
 */
public class HeapExhaustion {
  static final List<long[]> HELD = new ArrayList<>();
  static volatile byte[] sink;

  public static void main(String[] args) {
    if (args.length > 0 && args[0].equals("oversized")) {
      sink = new byte[Integer.MAX_VALUE - 8];
    }
    System.out.println("filling the heap");
    while (true) {
      HELD.add(new long[128 * 1024]);
    }
  }
}
