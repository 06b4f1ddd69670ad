import java.util.ArrayList;
import java.util.List;

/**
 * A worker (a daemon thread) leaks until the heap is exhausted, while the main thread goes on:
 * after the given milliseconds it returns from main ("return") or calls System.exit(42)
 * ("exit"). The worker's exhaustion has then started the agent's ending, which is still pausing.
 */
public class ExitDuringEnding {
  public static void main(String[] args) throws Exception {
    Thread worker = new Thread(() -> {
      List<Object> held = new ArrayList<>();
      while (true) {
        // Large buffers only: the one that fails leaves room for the main thread's exit.
        held.add(new long[512 * 1024]);
      }
    }, "worker");
    worker.setDaemon(true);
    worker.start();
    Thread.sleep(Long.parseLong(args[1]));
    System.out.println("main ends: " + args[0]);
    if (args[0].equals("exit")) {
      System.exit(42);
    }
  }
}
