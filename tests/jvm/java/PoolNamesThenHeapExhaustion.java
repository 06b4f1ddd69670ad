import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.util.ArrayList;
import java.util.List;

/** Prints the names of the JVM's memory pools, then fills the heap and lets the error go. */
public class PoolNamesThenHeapExhaustion {
  static final List<long[]> HELD = new ArrayList<>();

  public static void main(String[] args) {
    for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
      System.out.println("pool: " + pool.getName());
    }
    System.out.println("filling the heap");
    while (true) {
      HELD.add(new long[128 * 1024]);
    }
  }
}
