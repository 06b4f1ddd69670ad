import java.lang.management.ManagementFactory;
import javax.management.ObjectName;

/**
 * Builds a live heap of about the given number of objects, then measures on that one heap, in
 * this order: the agent's live count (full collection and heap iteration), the JVM's own class
 * histogram in process through the DiagnosticCommand bean, the same through the agent's channel
 * and read into its table, and the agent's walk from the roots
 * (last, since the tag map it grows stays). Each prints its times and the native memory of its
 * first round.
 */
public class HistogramBench {
  static native String measureLive(int rounds);

  static native String measureReachable(int rounds);
  static native String measureChannel(int rounds);

  static native void resetPeak();

  static native String resident();

  // Four objects per node: the node, its leaf, its int[] and its token.
  static Object[][] chunks;

  public static void main(String[] args) throws Exception {
    long objects = Long.parseLong(args[0]);
    int rounds = Integer.parseInt(args[1]);
    int reachableRounds = Integer.parseInt(args[2]);
    build(objects);
    System.gc();
    System.gc();
    System.out.println("objects " + objects);
    System.out.print(measureLive(rounds));

    ObjectName diagnostics = new ObjectName("com.sun.management:type=DiagnosticCommand");
    // The bean's classes are loaded before the first measured call.
    ManagementFactory.getPlatformMBeanServer()
        .invoke(
            diagnostics,
            "vmVersion",
            new Object[] {new String[0]},
            new String[] {String[].class.getName()});
    double[] inProcess = new double[rounds];
    for (int i = 0; i < rounds; ++i) {
      resetPeak();
      String before = resident();
      long start = System.nanoTime();
      String histogram =
          (String)
              ManagementFactory.getPlatformMBeanServer()
                  .invoke(
                      diagnostics,
                      "gcClassHistogram",
                      new Object[] {new String[0]},
                      new String[] {String[].class.getName()});
      inProcess[i] = (System.nanoTime() - start) / 1e6;
      String after = resident();
      if (i == 0) {
        // rss before, then rss and hwm after, as the agent's memory_kb lines have them
        System.out.println("jvm_memory_kb " + before.split(" ")[0] + " " + after);
      }
      if (histogram.isEmpty()) {
        throw new IllegalStateException("empty histogram");
      }
    }
    System.out.println("jvm_histogram_ms " + join(inProcess));
    System.out.print(measureChannel(rounds));

    System.out.print(measureReachable(reachableRounds));
    System.out.println("live_check " + chunks.length);
  }

  static void build(long objects) {
    final int perChunk = 4096;
    long nodes = objects / 4;
    int chunkCount = (int) ((nodes + perChunk - 1) / perChunk);
    chunks = new Object[chunkCount][];
    long made = 0;
    for (int c = 0; c < chunkCount; ++c) {
      int size = (int) Math.min(perChunk, nodes - made);
      Object[] chunk = new Object[size];
      for (int i = 0; i < size; ++i) {
        chunk[i] = new BenchNode(made++);
      }
      chunks[c] = chunk;
    }
  }

  static String join(double[] values) {
    StringBuilder text = new StringBuilder();
    for (double value : values) {
      text.append(text.length() == 0 ? "" : " ").append(value);
    }
    return text.toString();
  }
}

final class BenchNode {
  final BenchLeaf leaf;
  final int[] data;
  final BenchToken token;

  BenchNode(long number) {
    leaf = new BenchLeaf(number);
    data = new int[] {(int) number, (int) (number >>> 32)};
    token = new BenchToken();
  }
}

final class BenchLeaf {
  final long number;

  BenchLeaf(long number) {
    this.number = number;
  }
}

final class BenchToken {}
