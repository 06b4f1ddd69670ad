import java.util.ArrayList;
import java.util.List;

/**
 * Limps on without running out: fills the heap with small live arrays up to a share of the room
 * it finds free at start (90 % unless an argument says otherwise; what the JVM and its agents
 * hold already is not the program's to count), then keeps allocating short-lived ones, so that
 * every collection finds almost nothing to free and the next one follows at once.
 */
public class GcSpiral {
  // A byte[100] and its slot in the list, roughly, on a 64-bit JVM with compressed pointers.
  static final long BYTES_PER_ENTRY = 120 + 4;
  static final List<byte[]> live = new ArrayList<>();
  static volatile byte[] last;

  public static void main(String[] args) {
    final double share = args.length > 0 ? Double.parseDouble(args[0]) : 0.9;
    final Runtime runtime = Runtime.getRuntime();
    System.gc();
    final long room = runtime.maxMemory() - (runtime.totalMemory() - runtime.freeMemory());
    final long target = (long) (room * share / BYTES_PER_ENTRY);
    System.out.println("keeping " + target + " arrays live");
    for (long i = 0; i < target; ++i) {
      live.add(new byte[100]);
    }
    System.out.println("heap filled, allocating");
    long round = 0;
    while (true) {
      last = new byte[100];
      // The live set keeps growing, slowly, as a leaking service's does.
      if (++round % 4096 == 0) {
        live.add(last);
      }
    }
  }
}
