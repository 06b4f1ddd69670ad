import java.util.concurrent.locks.LockSupport;

/** Holds a known population, then starts threads until the JVM cannot create one more. */
public class ThreadExhaustion {
  static final int TALLIES = 5555;
  static Object[] held;

  public static void main(String[] args) {
    held = new Object[TALLIES];
    for (int i = 0; i < TALLIES; ++i) {
      held[i] = new ThreadTally();
    }
    System.out.println("starting threads");
    int started = 0;
    while (true) {
      Thread thread = new Thread(new Parker());
      thread.setDaemon(true);
      thread.start();
      ++started;
      System.out.println("started " + started);
    }
  }

  static final class Parker implements Runnable {
    @Override
    public void run() {
      while (true) {
        LockSupport.park();
      }
    }
  }
}

class ThreadTally {}
