import java.util.concurrent.CountDownLatch;

/** Starts threads that wait forever until the JVM cannot create another one. */
public class ThreadExhaustion {
  public static void main(String[] args) throws Exception {
    CountDownLatch never = new CountDownLatch(1);
    System.out.println("starting threads");
    while (true) {
      Thread thread = new Thread(() -> {
        try {
          never.await();
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
      });
      thread.setDaemon(true);
      thread.start();
    }
  }
}
