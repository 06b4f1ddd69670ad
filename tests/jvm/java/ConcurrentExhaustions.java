import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CyclicBarrier;

/** Lets a number of threads exhaust the heap at the same moment, each catching its error. */
public class ConcurrentExhaustions {
  public static void main(String[] args) throws Exception {
    int threads = Integer.parseInt(args[0]);
    CyclicBarrier start = new CyclicBarrier(threads);
    List<Thread> all = new ArrayList<>();
    for (int i = 0; i < threads; i++) {
      Thread thread = new Thread(() -> {
        try {
          start.await();
        } catch (Exception e) {
          throw new RuntimeException(e);
        }
        List<long[]> held = new ArrayList<>();
        try {
          while (true) {
            held.add(new long[16 * 1024]);
          }
        } catch (OutOfMemoryError expected) {
          held = null;
        }
      });
      thread.start();
      all.add(thread);
    }
    for (Thread thread : all) {
      thread.join();
    }
    System.out.println("all threads done");
  }
}
