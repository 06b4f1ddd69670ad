/**
 * A fixed amount of GC-heavy work that does not spiral: a modest live set that keeps changing
 * and a high rate of short-lived small and larger arrays, so that the JVM collects hundreds of
 * times a second. Prints the number of collections it saw.
 */
public class GcHeavy {
  static final Object[] live = new Object[20_000];
  static volatile Object last;

  public static void main(String[] args) {
    final long rounds = args.length > 0 ? Long.parseLong(args[0]) : 20_000;
    for (int i = 0; i < live.length; ++i) {
      live[i] = new byte[256];
    }
    long slot = 0;
    for (long round = 0; round < rounds; ++round) {
      for (int i = 0; i < 10_000; ++i) {
        last = (i % 100 == 0) ? new byte[8192] : new byte[100];
        if (i % 1000 == 1) {
          live[(int) (slot++ % live.length)] = new byte[256];
        }
      }
    }
    long collections = 0;
    for (var bean : java.lang.management.ManagementFactory.getGarbageCollectorMXBeans()) {
      collections += bean.getCollectionCount();
    }
    System.out.println(collections + " collections");
  }
}
