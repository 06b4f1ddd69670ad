/**
 * Allocates short-lived byte[]s (MiB, first arg) and then collects in full, which moves what
 * survived; prints "ready" and sleeps (ms, second arg). With 0 MiB it only idles.
 */
public class Churn {
  static volatile Object sink;

  public static void main(String[] args) throws InterruptedException {
    long bytes = Long.parseLong(args[0]) << 20;
    for (long done = 0; done < bytes; done += 1024) {
      sink = new byte[1024];
    }
    sink = null;
    if (bytes > 0) {
      System.gc();
    }
    System.out.println("ready");
    Thread.sleep(Long.parseLong(args[1]));
  }
}
