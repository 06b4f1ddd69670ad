import java.util.ArrayList;
import java.util.List;

/**
 * One thread leaking byte[100] into a list, as a cache without a bound does. On Parallel some
 * heap sizes never run out: each full collection frees just enough for the next few allocations,
 * and the JVM collects without end.
 */
public class SmallLeak {
  public static void main(String[] args) {
    List<byte[]> held = new ArrayList<>();
    System.out.println("leaking");
    while (true) {
      held.add(new byte[100]);
    }
  }
}
