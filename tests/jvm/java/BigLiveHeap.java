import java.io.File;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.locks.LockSupport;

/**
 * A service with a large cache: it fills the cache with the given number of MB (half in buffers
 * of 64 KiB, half in small entries), says so, then goes on leaking into it, large and small
 * objects alike, until the heap is exhausted. With "exit" or "halt" and a path, a thread outside
 * the application's thread group (in a group of its own under the system group) watches the path
 * and, as soon as a file is there, says so and calls System.exit(3) or Runtime.halt(3).
 */
public class BigLiveHeap {
  static final List<Object> CACHE = new ArrayList<>();

  public static void main(String[] args) throws Exception {
    final long liveBytes = Long.parseLong(args[0]) << 20;
    if (args.length > 2) {
      watchOutside(args[1], new File(args[2]));
    }
    long filled = 0;
    for (long i = 0; filled < liveBytes; ++i) {
      CACHE.add(new byte[64 * 1024]);
      filled += 64 * 1024;
      // An entry of the list, a Long and a String of about 16 characters: some 80 bytes.
      for (int j = 0; j < 800; ++j) {
        CACHE.add(i * 1000 + j);
        CACHE.add("entry " + i + "/" + j);
      }
      filled += 800 * 80;
    }
    System.out.println("holding " + args[0] + " MB live, leaking");
    for (long i = 0; ; ++i) {
      CACHE.add(new long[8 * 1024]);
      for (int j = 0; j < 64; ++j) {
        CACHE.add("leaked " + i + "/" + j);
      }
    }
  }

  static void watchOutside(String how, File watched) {
    // Once checked, the path's validity is kept: later calls allocate nothing.
    watched.exists();
    final ThreadGroup main = Thread.currentThread().getThreadGroup();
    final ThreadGroup outside = new ThreadGroup(main.getParent(), "outside");
    final Thread watcher =
        new Thread(
            outside,
            () -> {
              // Allocates nothing while it waits, so that the full heap is the leak's alone
              // (Thread.sleep makes an event object first on JDK 25).
              while (!watched.exists()) {
                LockSupport.parkNanos(1_000_000);
              }
              if (how.equals("halt")) {
                System.out.println("outside thread: halt");
                Runtime.getRuntime().halt(3);
              }
              System.out.println("outside thread: exit");
              System.exit(3);
            },
            "watcher");
    watcher.setDaemon(true);
    watcher.start();
  }
}
