/**
 * Collects garbage all the time without being in trouble: a modest live set and a high rate
 * of short-lived small and larger arrays. Runs for the seconds given (or until stopped).
 */
public class GcBusy {
  static final Object[] live = new Object[20_000];
  static volatile Object last;

  public static void main(String[] args) {
    final long seconds = args.length > 0 ? Long.parseLong(args[0]) : Long.MAX_VALUE / 2_000_000_000L;
    final long end = System.nanoTime() + seconds * 1_000_000_000L;
    for (int i = 0; i < live.length; ++i) {
      live[i] = new byte[256];
    }
    System.out.println("allocating");
    long round = 0;
    while (System.nanoTime() < end) {
      for (int i = 0; i < 10_000; ++i) {
        last = (i % 100 == 0) ? new byte[8192] : new byte[100];
        // Some survive a while, so that collections have real work.
        if (i % 1000 == 1) {
          live[(int) (round++ % live.length)] = new byte[256];
        }
      }
    }
    System.out.println("done");
  }
}
