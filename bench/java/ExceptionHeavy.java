/**
 * A fixed amount of work that throws and catches ordinary exceptions in hot compiled code: a
 * parse that fails (NumberFormatException, with its stack trace), an exception of the program's
 * own thrown by a method that is not inlined and caught by its caller, and implicit null and
 * array-bound checks that fail. Args: rounds of 1000 iterations (1500 exceptions), and
 * optionally a number of batches: then, after as many batches of warm-up, it prints the least
 * CPU time of the main thread over the batches, in microseconds, which a busy machine moves
 * less than the wall time. Otherwise it prints how many exceptions were caught. With "traces"
 * first, each iteration only throws and catches an exception with its stack trace instead: the
 * worst case for what is added to filling in a stack trace.
 */
public class ExceptionHeavy {
  static final class Refused extends Exception {
    Refused() {
      super(null, null, false, false);
    }
  }

  static final String[] INPUTS = {"12", "x7", "", "345", "9q", "-1"};
  static volatile int sink;

  static int parse(String text) {
    try {
      return Integer.parseInt(text);
    } catch (NumberFormatException e) {
      return -1;
    }
  }

  // Kept out of line, so that the throw crosses a compiled frame.
  static int check(int value) throws Refused {
    if ((value & 3) == 0) {
      throw new Refused();
    }
    return value;
  }

  static int checked(int value) {
    try {
      return check(value);
    } catch (Refused e) {
      return 0;
    }
  }

  static int implicit(int[] array, Object object, int index) {
    try {
      return array[index] + object.hashCode();
    } catch (ArrayIndexOutOfBoundsException | NullPointerException e) {
      return 1;
    }
  }

  static boolean tracesOnly;

  static int traced(int value) {
    try {
      throw new IllegalStateException();
    } catch (IllegalStateException e) {
      return value + 1;
    }
  }

  public static void main(String[] args) {
    tracesOnly = args.length > 0 && args[0].equals("traces");
    if (tracesOnly) {
      args = java.util.Arrays.copyOfRange(args, 1, args.length);
    }
    final long rounds = args.length > 0 ? Long.parseLong(args[0]) : 2_000;
    if (args.length > 1) {
      final int batches = Integer.parseInt(args[1]);
      final var threads = java.lang.management.ManagementFactory.getThreadMXBean();
      long least = Long.MAX_VALUE;
      for (int batch = 0; batch < 2 * batches; ++batch) {
        final long start = threads.getCurrentThreadCpuTime();
        run(rounds);
        final long used = threads.getCurrentThreadCpuTime() - start;
        if (batch >= batches) {
          least = Math.min(least, used);
        }
      }
      System.out.println(least / 1000 + " us");
      return;
    }
    System.out.println(run(rounds) + " exceptions caught");
  }

  static long run(long rounds) {
    final int[] array = new int[4];
    final Object present = new Object();
    long caught = 0;
    for (long round = 0; round < rounds; ++round) {
      int sum = 0;
      if (tracesOnly) {
        for (int i = 0; i < 1000; ++i) {
          sum += traced(i);
        }
        caught += 1000;
        sink = sum;
        continue;
      }
      for (int i = 0; i < 1000; ++i) {
        final int p = parse(INPUTS[i % INPUTS.length]);
        caught += p == -1 ? 1 : 0;
        final int c = checked(i);
        caught += c == 0 ? 1 : 0;
        final int m = implicit(array, (i & 7) == 0 ? null : present, i & 7);
        caught += m == 1 ? 1 : 0;
        sum += p + c + m;
      }
      sink = sum;
    }
    return caught;
  }
}
