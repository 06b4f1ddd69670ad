/** Runs a few full collections, says so, and ends normally. */
public class CollectAndExit {
  public static void main(String[] args) {
    for (int i = 0; i < 3; i++) {
      System.gc();
    }
    System.out.println("collected");
  }
}
