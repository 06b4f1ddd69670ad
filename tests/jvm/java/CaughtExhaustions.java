import java.util.ArrayList;
import java.util.List;

/**
 * Exhausts the heap a given number of times, each time catching the OutOfMemoryError and
 * letting go of what it held, with a pause between the rounds. Args: rounds, pause in ms.
 */
public class CaughtExhaustions {
  public static void main(String[] args) throws Exception {
    int rounds = Integer.parseInt(args[0]);
    long pauseMs = Long.parseLong(args[1]);
    for (int round = 1; round <= rounds; round++) {
      exhaustOnce();
      System.out.println("caught " + round);
      if (round < rounds) {
        Thread.sleep(pauseMs);
      }
    }
    System.out.println("done");
  }

  static void exhaustOnce() {
    List<long[]> held = new ArrayList<>();
    try {
      while (true) {
        held.add(new long[128 * 1024]);
      }
    } catch (OutOfMemoryError expected) {
      held = null;
    }
  }
}
