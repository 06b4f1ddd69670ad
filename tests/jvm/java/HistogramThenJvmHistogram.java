import java.io.PrintStream;
import java.io.RandomAccessFile;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.locks.LockSupport;
import javax.management.ObjectName;

/**
 * Holds an exact population, exhausts the heap, and once the agent's kill has asked for the
 * thread dump (the agent's histogram is complete by then), lets the heap go and writes the JVM's
 * own class histogram to the file named by its argument: the two are taken one right after the
 * other. Not to standard output, where the JVM goes on with the rest of its answer to SIGQUIT
 * (the heap's summary) while the histogram is printed. Standard output must be a regular file,
 * which a watcher thread reads back to see the thread dump. The watcher allocates
 * nothing while it waits (no Thread.sleep, which allocates on newer JDKs): an allocation on a full
 * heap would be a second shortage, waiting behind the agent's event. It is a probe, not part of
 * the application: its thread group hangs below the JVM's system group, whose threads the agent
 * leaves running when it suspends the application for the ending.
 */
public class HistogramThenJvmHistogram {
  static final int ITEMS = 123457;
  static final List<long[]> FILLER = new ArrayList<>();
  static Object[] held;

  public static void main(String[] args) throws Exception {
    String histogramPath = args[0];
    held = new Object[ITEMS];
    for (int i = 0; i < ITEMS; ++i) {
      held[i] = new PopulationItem(i);
    }
    ObjectName diagnostics = new ObjectName("com.sun.management:type=DiagnosticCommand");
    Object[] parameters = {new String[0]};
    String[] signature = {String[].class.getName()};
    // Everything the watcher needs is loaded and made now, before the agent tags the classes.
    invoke(diagnostics, parameters, signature);
    System.err.println("watcher: ready");
    RandomAccessFile out = new RandomAccessFile("/proc/self/fd/1", "r");
    byte[] marker = "Full thread dump".getBytes(StandardCharsets.US_ASCII);
    byte[] buffer = new byte[1 << 16];
    ThreadGroup probes = new ThreadGroup(Thread.currentThread().getThreadGroup().getParent(), "probes");
    Thread watcher =
        new Thread(
            probes,
            () -> {
              try {
                waitFor(out, marker, buffer);
                FILLER.clear();
                System.err.println("watcher: saw the thread dump");
                String histogram = invoke(diagnostics, parameters, signature);
                System.err.println("watcher: histogram taken");
                try (PrintStream file = new PrintStream(histogramPath, "US-ASCII")) {
                  file.println("JVM histogram begin");
                  file.print(histogram);
                  file.println("JVM histogram end");
                }
              } catch (Throwable e) {
                e.printStackTrace();
              }
            },
            "watcher");
    watcher.setDaemon(true);
    watcher.start();
    System.out.println("filling the heap");
    System.out.flush();
    while (true) {
      FILLER.add(new long[64 * 1024]);
    }
  }

  static String invoke(ObjectName diagnostics, Object[] parameters, String[] signature)
      throws Exception {
    return (String)
        ManagementFactory.getPlatformMBeanServer()
            .invoke(diagnostics, "gcClassHistogram", parameters, signature);
  }

  /** Reads the file on as it grows, without allocating, until the marker shows. */
  static void waitFor(RandomAccessFile file, byte[] marker, byte[] buffer) throws Exception {
    long position = 0;
    while (true) {
      file.seek(position);
      int length = file.read(buffer);
      if (length > 0) {
        if (indexOf(buffer, length, marker) >= 0) {
          return;
        }
        // The marker may straddle the end of what was read.
        position += Math.max(0, length - marker.length);
      }
      if (length < buffer.length) {
        LockSupport.parkNanos(5_000_000);
      }
    }
  }

  static int indexOf(byte[] haystack, int length, byte[] needle) {
    outer:
    for (int i = 0; i + needle.length <= length; ++i) {
      for (int j = 0; j < needle.length; ++j) {
        if (haystack[i + j] != needle[j]) {
          continue outer;
        }
      }
      return i;
    }
    return -1;
  }
}
