import java.util.ArrayList;
import java.util.List;

/**
 * Leaks like a service whose cache never forgets: small and large objects into one growing
 * collection, until the heap is exhausted. Prints nothing, so that it never waits on a stream
 * itself.
 */
public class QuietLeak {
  static final List<Object> HELD = new ArrayList<>();

  public static void main(String[] args) {
    for (long i = 0; ; ++i) {
      HELD.add(new long[64 * 1024]);
      for (int j = 0; j < 64; ++j) {
        HELD.add("entry " + i + "/" + j);
      }
    }
  }
}
