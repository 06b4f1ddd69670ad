import java.util.ArrayList;
import java.util.List;

/**
 * A worker thread leaks into a collection that keeps growing, small and large objects, until the
 * heap runs out. Args: "die" lets the OutOfMemoryError end the worker, as an uncaught error ends
 * a server's acceptor thread; "survive" catches it, drops the collection and goes on working for
 * a few seconds before the worker ends normally. Then the main thread, still alive, waits the
 * given milliseconds and returns, as a service that runs on with one thread less.
 */
public class ThreadDeathByOom {
  static volatile long sink;

  public static void main(String[] args) throws Exception {
    boolean survive = args[0].equals("survive");
    long idleMillis = Long.parseLong(args[1]);
    Thread worker = new Thread(() -> work(survive), "worker");
    worker.start();
    worker.join();
    System.out.println("worker ended");
    Thread.sleep(idleMillis);
    System.out.println("main ends");
  }

  static void work(boolean survive) {
    List<Object> held = new ArrayList<>();
    try {
      for (long i = 0; ; i++) {
        held.add(i % 16 == 0 ? new long[8192] : new int[] {(int) i});
      }
    } catch (OutOfMemoryError e) {
      if (!survive) {
        throw e;
      }
      held = null;
      System.out.println("worker survived");
    }
    // Back at its work: allocating and computing, with the heap free again.
    long end = System.nanoTime() + 3_000_000_000L;
    while (System.nanoTime() < end) {
      List<Object> batch = new ArrayList<>();
      for (int j = 0; j < 1000; j++) {
        batch.add(new int[16]);
      }
      sink += batch.size();
    }
  }
}
