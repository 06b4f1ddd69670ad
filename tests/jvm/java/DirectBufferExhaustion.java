import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;

/**
 * Direct buffer memory, run with a small -XX:MaxDirectMemorySize. Args: "refused N": holds
 * 1 MiB direct buffers until the JDK refuses one, catches the OutOfMemoryError and tries again,
 * N times, printing "caught K" after each. "healthy ROUNDS": lets go of every direct buffer it
 * makes, so that the JDK's own System.gc() frees them again when the limit is reached, holds a
 * few below the limit, calls System.gc() itself, constructs an OutOfMemoryError of its own and
 * throws and catches ordinary exceptions in hot code all along. Both print "done" at the end.
 * "dies MS": a thread named "worker" holds 1 MiB direct buffers until the JDK's refusal ends it,
 * while the main thread idles MS milliseconds, then prints "main ends".
 */
public class DirectBufferExhaustion {
  static final List<ByteBuffer> HELD = new ArrayList<>();
  static volatile Object sink;
  static final Object PRESENT = new Object();

  public static void main(String[] args) throws InterruptedException {
    if (args[0].equals("dies")) {
      Thread worker =
          new Thread(
              () -> {
                while (true) {
                  HELD.add(ByteBuffer.allocateDirect(1 << 20));
                }
              },
              "worker");
      worker.start();
      Thread.sleep(Long.parseLong(args[1]));
      System.out.println("main ends");
      return;
    }
    if (args[0].equals("refused")) {
      refused(Integer.parseInt(args[1]));
    } else {
      healthy(Integer.parseInt(args[1]));
    }
    System.out.println("done");
  }

  static void refused(int times) {
    for (int caught = 1; caught <= times; ) {
      try {
        HELD.add(ByteBuffer.allocateDirect(1 << 20));
      } catch (OutOfMemoryError expected) {
        System.out.println("caught " + caught++ + ": " + expected.getMessage());
      }
    }
  }

  static int parse(String text) {
    try {
      return Integer.parseInt(text);
    } catch (NumberFormatException e) {
      return -1;
    }
  }

  static void healthy(int rounds) {
    for (int i = 0; i < 4; ++i) {
      HELD.add(ByteBuffer.allocateDirect(1 << 20));
    }
    long failures = 0;
    for (int round = 0; round < rounds; ++round) {
      // More than the limit over the rounds, never more than it at once.
      sink = ByteBuffer.allocateDirect(1 << 20);
      for (int i = 0; i < 2000; ++i) {
        failures += parse((i & 1) == 0 ? "x" + i : Integer.toString(i)) < 0 ? 1 : 0;
        try {
          Object none = (i % 3 == 0) ? null : PRESENT;
          failures += none.hashCode() == 0 ? 0 : 0;
        } catch (NullPointerException e) {
          ++failures;
        }
      }
      if (round % 50 == 0) {
        System.gc();
        try {
          throw new OutOfMemoryError("not about direct buffers");
        } catch (OutOfMemoryError e) {
          ++failures;
        }
      }
    }
    System.out.println(failures + " exceptions caught");
  }
}
