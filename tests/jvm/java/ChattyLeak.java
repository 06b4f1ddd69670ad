import java.util.ArrayList;
import java.util.List;

/**
 * A service that logs busily on standard output from a thread of its own while its cache leaks
 * small and large objects until the heap is exhausted.
 */
public class ChattyLeak {
  static final List<Object> HELD = new ArrayList<>();

  public static void main(String[] args) {
    Thread logger = new Thread(() -> {
      String line = "log line of a busy service ".repeat(4);
      for (long i = 0; ; ++i) {
        System.out.println(i + " " + line);
      }
    }, "logger");
    logger.setDaemon(true);
    logger.start();
    for (long i = 0; ; ++i) {
      HELD.add(new long[16 * 1024]);
      HELD.add("entry " + i);
    }
  }
}
