/**
 * Starts, says so, stays the given milliseconds (0 unless an argument says otherwise) and ends,
 * or with "exhaust" after them fills the heap until the JVM cannot allocate: for what the agent
 * says at start-up.
 */
public class StartsAndEnds {
  public static void main(String[] args) throws Exception {
    System.out.println("started");
    Thread.sleep(args.length > 0 ? Long.parseLong(args[0]) : 0);
    if (args.length > 1 && args[1].equals("exhaust")) {
      java.util.List<long[]> held = new java.util.ArrayList<>();
      while (true) {
        held.add(new long[128 * 1024]);
      }
    }
  }
}
