import java.util.ArrayList;

/**
 * A burst of collecting that passes: for the first phase the heap is kept full of small live
 * arrays up to a share of the room it finds free at start (as GcSpiral does), so that the JVM
 * collects most of the time; then the live set is let go, as a batch that finished does, and the
 * program goes on allocating short-lived arrays with room to spare until its end. Args: the
 * share, the seconds of the burst, the seconds after it.
 */
public class GcRecovering {
  static final long BYTES_PER_ENTRY = 120 + 4;
  static final ArrayList<byte[]> live = new ArrayList<>();
  static volatile byte[] last;

  public static void main(String[] args) {
    final double share = Double.parseDouble(args[0]);
    final long burstNanos = Long.parseLong(args[1]) * 1_000_000_000L;
    final long afterNanos = Long.parseLong(args[2]) * 1_000_000_000L;
    final Runtime runtime = Runtime.getRuntime();
    System.gc();
    final long room = runtime.maxMemory() - (runtime.totalMemory() - runtime.freeMemory());
    final long target = (long) (room * share / BYTES_PER_ENTRY);
    final long start = System.nanoTime();
    for (long i = 0; i < target; ++i) {
      live.add(new byte[100]);
    }
    System.out.println("heap filled, collecting");
    while (System.nanoTime() - start < burstNanos) {
      for (int i = 0; i < 4096; ++i) {
        last = new byte[100];
      }
    }
    live.clear();
    live.trimToSize();
    System.out.println("recovered");
    final long recovered = System.nanoTime();
    while (System.nanoTime() - recovered < afterNanos) {
      for (int i = 0; i < 4096; ++i) {
        last = new byte[100];
      }
    }
    System.out.println("done");
  }
}
