/**
 * A fixed amount of work that throws and catches ordinary exceptions in hot compiled code: a
 * parse that fails (NumberFormatException, with its stack trace), an exception of the program's
 * own thrown by a method that is not inlined and caught by its caller, and implicit null and
 * array-bound checks that fail. Prints how many were caught.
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

  public static void main(String[] args) {
    final long rounds = args.length > 0 ? Long.parseLong(args[0]) : 2_000;
    final int[] array = new int[4];
    final Object present = new Object();
    long caught = 0;
    for (long round = 0; round < rounds; ++round) {
      int sum = 0;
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
    System.out.println(caught + " exceptions caught");
  }
}
