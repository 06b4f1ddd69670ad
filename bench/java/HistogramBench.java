import java.io.File;
import java.lang.management.ManagementFactory;
import javax.management.ObjectName;

/**
 * Builds a live heap of about the given number of objects, has the benchmark agent time the
 * histogram and the floor walk on it, then times the JVM's own class histogram on the same heap:
 * in process through the DiagnosticCommand bean, and with the jcmd tool.
 */
public class HistogramBench {
  static native String measure(int rounds);

  // Four objects per node: the node, its leaf, its int[] and its token.
  static Object[][] chunks;

  public static void main(String[] args) throws Exception {
    long objects = Long.parseLong(args[0]);
    int rounds = Integer.parseInt(args[1]);
    build(objects);
    System.gc();
    System.gc();
    System.out.println("objects " + objects);
    System.out.print(measure(rounds));

    ObjectName diagnostics = new ObjectName("com.sun.management:type=DiagnosticCommand");
    double[] inProcess = new double[rounds];
    for (int i = 0; i < rounds; ++i) {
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
      if (histogram.isEmpty()) {
        throw new IllegalStateException("empty histogram");
      }
    }
    System.out.println("jvm_histogram_ms " + join(inProcess));

    String jcmd = System.getProperty("java.home") + File.separator + "bin" + File.separator + "jcmd";
    double[] tool = new double[rounds];
    for (int i = 0; i < rounds; ++i) {
      long start = System.nanoTime();
      Process process =
          new ProcessBuilder(jcmd, Long.toString(ProcessHandle.current().pid()), "GC.class_histogram")
              .redirectOutput(ProcessBuilder.Redirect.DISCARD)
              .redirectError(ProcessBuilder.Redirect.INHERIT)
              .start();
      if (process.waitFor() != 0) {
        throw new IllegalStateException("jcmd failed");
      }
      tool[i] = (System.nanoTime() - start) / 1e6;
    }
    System.out.println("jcmd_ms " + join(tool));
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
