import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * Reads its own resident memory (VmRSS) once its start-up has settled. Args: the MiB of
 * short-lived byte[]s to allocate first (then System.gc(), which moves what survived), and a
 * limit in kB. With 0 it prints "rss N", the least VmRSS seen in 2 s; otherwise it waits up to
 * 60 s for VmRSS at or below the limit and prints "settled N" or "above N" (the least seen).
 */
public class ResidentMemory {
  static volatile Object sink;

  public static void main(String[] args) throws Exception {
    long churned = Long.parseLong(args[0]) << 20;
    long limit = Long.parseLong(args[1]);
    for (long done = 0; done < churned; done += 1024) {
      sink = new byte[1024];
    }
    sink = null;
    if (churned > 0) {
      System.gc();
    }
    long least = Long.MAX_VALUE;
    long until = System.nanoTime() + (limit == 0 ? 2_000_000_000L : 60_000_000_000L);
    while (System.nanoTime() < until) {
      least = Math.min(least, residentKb());
      if (limit != 0 && least <= limit) {
        System.out.println("settled " + least);
        return;
      }
      Thread.sleep(100);
    }
    System.out.println((limit == 0 ? "rss " : "above ") + least);
  }

  static long residentKb() throws Exception {
    for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
      if (line.startsWith("VmRSS:")) {
        return Long.parseLong(line.replaceAll("[^0-9]", ""));
      }
    }
    throw new IllegalStateException("no VmRSS");
  }
}
