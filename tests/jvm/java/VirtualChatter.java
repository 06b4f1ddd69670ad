import java.util.ArrayList;
import java.util.List;

/**
 * A service whose four virtual threads (JDK 21 and later) each log a line "chatter <n> <i>" on
 * standard output every millisecond, while the main thread, a platform thread, grows its cache.
 * Arg "leak": the cache takes small and large objects until the heap is exhausted. Arg
 * "spiral": the cache fills 90 % of the room found free at start with small arrays, then the
 * main thread keeps allocating short-lived ones while the cache grows slowly, so that the JVM
 * collects without end but does not run out. On an older JDK the program says "no virtual
 * threads" and ends with 3.
 */
public class VirtualChatter {
  static final List<Object> CACHE = new ArrayList<>();
  static volatile Object last;

  public static void main(String[] args) throws Exception {
    for (int n = 0; n < 4; ++n) {
      final int number = n;
      startVirtualThread(() -> chatter(number));
    }
    if (args[0].equals("spiral")) {
      spiral();
    } else {
      leak();
    }
  }

  static void chatter(int number) {
    for (long i = 0; ; ++i) {
      try {
        System.out.println("chatter " + number + " " + i);
        Thread.sleep(1);
      } catch (OutOfMemoryError | InterruptedException e) {
        // A logger that fails to format a line goes on with the next one.
      }
    }
  }

  static void leak() {
    for (long i = 0; ; ++i) {
      CACHE.add(new long[16 * 1024]);
      for (int j = 0; j < 16; ++j) {
        CACHE.add("entry " + i + "/" + j);
      }
    }
  }

  // A byte[100] and its slot in the list, roughly, on a 64-bit JVM with compressed pointers.
  static final long BYTES_PER_ENTRY = 120 + 4;

  static void spiral() {
    final Runtime runtime = Runtime.getRuntime();
    System.gc();
    final long room = runtime.maxMemory() - (runtime.totalMemory() - runtime.freeMemory());
    final long target = (long) (room * 0.9 / BYTES_PER_ENTRY);
    for (long i = 0; i < target; ++i) {
      CACHE.add(new byte[100]);
    }
    for (long round = 0; ; ++round) {
      last = new byte[100];
      if (round % 4096 == 0) {
        CACHE.add(last);
      }
    }
  }

  // Thread.startVirtualThread(body), through reflection: the programs are built for Java 11.
  static void startVirtualThread(Runnable body) throws Exception {
    try {
      Thread.class.getMethod("startVirtualThread", Runnable.class).invoke(null, body);
    } catch (NoSuchMethodException e) {
      System.out.println("no virtual threads");
      System.exit(3);
    }
  }
}
