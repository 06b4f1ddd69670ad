import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;

/**
 * Uses memory outside the heap the ways that fill a container:
 *   direct MIB_PER_S   direct buffers that are never released, at a steady rate, until killed;
 *   pagecache FILE MIB writes FILE of MIB mebibytes, reads it twice, and exits with 0;
 *   healthy MIB [S]    holds MIB mebibytes of direct buffers for S seconds (3), and exits with 0.
 * Prints one line when it begins, on standard output.
 */
public class ContainerMemoryUse {
  static final int MIB = 1024 * 1024;
  static final List<ByteBuffer> HELD = new ArrayList<>();

  public static void main(String[] args) throws Exception {
    switch (args[0]) {
      case "direct":
        leakDirect(Integer.parseInt(args[1]));
        break;
      case "pagecache":
        pageCache(args[1], Integer.parseInt(args[2]));
        break;
      case "healthy":
        healthy(Integer.parseInt(args[1]), args.length > 2 ? Integer.parseInt(args[2]) : 3);
        break;
      default:
        throw new IllegalArgumentException(args[0]);
    }
  }

  static void leakDirect(int mibPerSecond) throws InterruptedException {
    System.out.println("leaking direct buffers at " + mibPerSecond + " MiB/s");
    final long start = System.nanoTime();
    for (long held = 0; ; ) {
      // allocateDirect zeroes its memory: every page is resident at once.
      HELD.add(ByteBuffer.allocateDirect(MIB));
      ++held;
      final long due = start + held * 1_000_000_000L / mibPerSecond;
      final long wait = due - System.nanoTime();
      if (wait > 0) {
        Thread.sleep(wait / 1_000_000, (int) (wait % 1_000_000));
      }
    }
  }

  static void pageCache(String path, int mib) throws IOException {
    System.out.println("filling the page cache");
    final byte[] chunk = new byte[MIB];
    try (FileOutputStream out = new FileOutputStream(path)) {
      for (int i = 0; i < mib; ++i) {
        chunk[0] = (byte) i;
        out.write(chunk);
      }
    }
    long sum = 0;
    for (int pass = 0; pass < 2; ++pass) {
      try (FileInputStream in = new FileInputStream(path)) {
        for (int got; (got = in.read(chunk)) > 0; ) {
          sum += chunk[0] + got;
        }
      }
    }
    System.out.println("read twice: " + sum);
  }

  static void healthy(int mib, int seconds) throws InterruptedException {
    System.out.println("holding " + mib + " MiB");
    for (int i = 0; i < mib; ++i) {
      HELD.add(ByteBuffer.allocateDirect(MIB));
    }
    Thread.sleep(seconds * 1000L);
    System.out.println("done");
  }
}
