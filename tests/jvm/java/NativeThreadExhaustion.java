import java.util.concurrent.CountDownLatch;

/**
 * Starts threads that wait for ever until the JVM cannot create another one, catches the first
 * OutOfMemoryError and tries once more.
 */
public class NativeThreadExhaustion {
  public static void main(String[] args) {
    CountDownLatch never = new CountDownLatch(1);
    Runnable waiter = () -> {
      try {
        never.await();
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
    };
    System.out.println("starting threads");
    boolean caught = false;
    while (true) {
      Thread thread = new Thread(waiter);
      thread.setDaemon(true);
      try {
        thread.start();
      } catch (OutOfMemoryError e) {
        System.out.println("caught: " + e.getMessage());
        if (caught) {
          return;
        }
        caught = true;
      }
    }
  }
}
