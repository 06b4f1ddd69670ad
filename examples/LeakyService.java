import java.util.ArrayList;
import java.util.List;

/**
 * A service with a cache that never lets go. Twice it runs out of heap, catches the error and
 * drops its cache; the third time, within the agent's window, the agent ends the JVM.
 */
public class LeakyService {
  private static final List<byte[]> CACHE = new ArrayList<>();

  public static void main(String[] args) throws InterruptedException {
    for (int outage = 1; ; outage++) {
      System.out.println("LeakyService: caching responses (round " + outage + ")");
      try {
        while (true) {
          CACHE.add(new byte[256 * 1024]);
        }
      } catch (OutOfMemoryError error) {
        CACHE.clear();
        System.out.println("LeakyService: recovered from " + error + ", carrying on");
      }
      Thread.sleep(200);
    }
  }
}
