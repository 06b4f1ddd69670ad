import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.util.ArrayList;
import java.util.List;

/**
 * Prints the names of the JVM's memory pools, then fills the heap to a few megabytes short of
 * its maximum and asks for one array larger than what is left. The heap is exhausted with room
 * still free for the report's own small objects, on every collector.
 */
public class PoolNamesThenHeapExhaustion {
  static final List<long[]> HELD = new ArrayList<>();
  static final long HEADROOM = 4L << 20;

  public static void main(String[] args) {
    for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
      System.out.println("pool: " + pool.getName());
    }
    System.out.println("filling the heap");
    Runtime runtime = Runtime.getRuntime();
    while (runtime.maxMemory() - (runtime.totalMemory() - runtime.freeMemory()) > HEADROOM) {
      HELD.add(new long[8 * 1024]);
    }
    HELD.add(new long[(int) (runtime.maxMemory() / 8)]);
  }
}
