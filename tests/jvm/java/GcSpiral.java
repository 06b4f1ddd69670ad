import java.util.ArrayList;
import java.util.List;

/**
 * Limps on without running out: fills the heap with small live arrays up to a share of its
 * maximum (90 % unless an argument says otherwise), then keeps allocating short-lived ones, so
 * that every collection finds almost nothing to free and the next one follows at once.
 */
public class GcSpiral {
  // A byte[100] and its slot in the list, roughly, on a 64-bit JVM with compressed pointers.
  static final long BYTES_PER_ENTRY = 120 + 4;
  static final List<byte[]> live = new ArrayList<>();
  static volatile byte[] last;

  public static void main(String[] args) {
    final double share = args.length > 0 ? Double.parseDouble(args[0]) : 0.9;
    final long target = (long) (Runtime.getRuntime().maxMemory() * share / BYTES_PER_ENTRY);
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
