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
 *   malloc MIB_PER_S   native memory from Unsafe.allocateMemory, written and never freed;
 *   inflaters MIB_PER_S Inflaters that inflated once (zlib's state and window) and never ended;
 *   threads MIB_PER_S  threads that each fill a mebibyte of their stack and wait;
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
      case "malloc":
      case "inflaters":
      case "threads":
        leakNative(args[0], Integer.parseInt(args[1]));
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

  static final List<Object> NATIVE = new ArrayList<>();

  // One mebibyte of the chosen kind of native memory.
  static void leakOneMib(String kind) throws Exception {
    switch (kind) {
      case "malloc": {
        // Through reflection: javac warns of sun.misc.Unsafe named in the source.
        Class<?> type = Class.forName("sun.misc.Unsafe");
        java.lang.reflect.Field field = type.getDeclaredField("theUnsafe");
        field.setAccessible(true);
        Object unsafe = field.get(null);
        long address = (Long) type.getMethod("allocateMemory", long.class).invoke(unsafe, (long) MIB);
        type.getMethod("setMemory", long.class, long.class, byte.class)
            .invoke(unsafe, address, (long) MIB, (byte) 1);
        NATIVE.add(address);
        break;
      }
      case "inflaters": {
        byte[] compressed = new byte[64];
        java.util.zip.Deflater deflater = new java.util.zip.Deflater();
        deflater.setInput(new byte[256]);
        deflater.finish();
        int length = deflater.deflate(compressed);
        deflater.end();
        // zlib's inflate state and its 32 KiB window: about 40 KiB each.
        for (int i = 0; i < 25; ++i) {
          java.util.zip.Inflater inflater = new java.util.zip.Inflater();
          inflater.setInput(compressed, 0, length);
          inflater.inflate(new byte[256]);
          NATIVE.add(inflater);
        }
        break;
      }
      case "threads": {
        Thread thread = new Thread(null, () -> {
          fillStack(MIB / 1024);
        }, "stack-filler", 2 * MIB);
        thread.setDaemon(true);
        thread.start();
        NATIVE.add(thread);
        break;
      }
      default:
        throw new IllegalArgumentException(kind);
    }
  }

  // About a KiB of stack per frame, `frames` deep, then waits for ever.
  static long fillStack(int frames) {
    long a0 = frames, a1 = a0 + 1, a2 = a1 + 1, a3 = a2 + 1, a4 = a3 + 1, a5 = a4 + 1, a6 = a5 + 1, a7 = a6 + 1;
    byte[] local = null;
    if (frames == 0) {
      try {
        Thread.sleep(Long.MAX_VALUE);
      } catch (InterruptedException e) {
        return 0;
      }
    }
    long[] pad = {a0, a1, a2, a3, a4, a5, a6, a7};
    return fillStack(frames - 1) + pad.length + (local == null ? 0 : 1) + touch(frames);
  }

  static long touch(int frames) {
    // A frame with many live longs: the interpreter keeps each in its own slot.
    long b0 = frames, b1 = b0 * 3, b2 = b1 * 3, b3 = b2 * 3, b4 = b3 * 3, b5 = b4 * 3, b6 = b5 * 3,
        b7 = b6 * 3, b8 = b7 * 3, b9 = b8 * 3, c0 = b9 * 3, c1 = c0 * 3, c2 = c1 * 3, c3 = c2 * 3;
    return b0 + b1 + b2 + b3 + b4 + b5 + b6 + b7 + b8 + b9 + c0 + c1 + c2 + c3;
  }

  static void leakNative(String kind, int mibPerSecond) throws Exception {
    System.out.println("leaking " + kind + " at " + mibPerSecond + " MiB/s");
    final long start = System.nanoTime();
    for (long held = 0; ; ) {
      leakOneMib(kind);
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
