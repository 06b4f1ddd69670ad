/** Sleeps long enough for its resident memory to be read; prints "ready" when started. */
public class Idle {
  public static void main(String[] args) throws InterruptedException {
    System.out.println("ready");
    Thread.sleep(Long.parseLong(args[0]));
  }
}
