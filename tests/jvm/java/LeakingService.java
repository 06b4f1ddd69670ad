import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CyclicBarrier;

/**
 * Leaks the way a service does: keeps what it allocates in a collection that only grows, until
 * the heap is full to the last byte. Args: the kept objects ("nodes" for a linked list of the
 * smallest objects, or the length of the byte[]s kept), the number of threads that leak at once,
 * then any of "survive" to catch the first OutOfMemoryError of each thread and go on leaking,
 * and "virtual" to leak on virtual threads (JDK 21 and later; on an older JDK the program says
 * "no virtual threads" and ends with 3).
 */
public class LeakingService {
  static volatile Object sink;

  public static void main(String[] args) throws Exception {
    String kept = args[0];
    int threads = args.length > 1 ? Integer.parseInt(args[1]) : 1;
    List<String> flags = Arrays.asList(args).subList(Math.min(2, args.length), args.length);
    boolean survive = flags.contains("survive");
    boolean virtual = flags.contains("virtual");
    if (virtual) {
      try {
        Thread.class.getMethod("ofVirtual");
      } catch (NoSuchMethodException e) {
        System.out.println("no virtual threads");
        System.exit(3);
      }
    }
    CyclicBarrier start = new CyclicBarrier(threads);
    List<Thread> all = new ArrayList<>();
    // Said before the first thread starts: once one leaks, the heap may have no room for the line.
    System.out.println(
        "leaking " + kept + " on " + threads + (virtual ? " virtual" : "") + " thread(s)");
    for (int i = 0; i < threads; i++) {
      Runnable body =
          () -> {
            try {
              start.await();
            } catch (Exception e) {
              throw new RuntimeException(e);
            }
            leak(kept, survive);
          };
      Thread thread = virtual ? virtualThread(body) : new Thread(body);
      thread.start();
      all.add(thread);
    }
    for (Thread thread : all) {
      thread.join();
    }
  }

  // Thread.ofVirtual().unstarted(body), through reflection: the programs are built for Java 11.
  static Thread virtualThread(Runnable body) throws Exception {
    final Object builder;
    try {
      builder = Thread.class.getMethod("ofVirtual").invoke(null);
    } catch (NoSuchMethodException e) {
      System.out.println("no virtual threads");
      System.exit(3);
      throw e;
    }
    return (Thread)
        Class.forName("java.lang.Thread$Builder")
            .getMethod("unstarted", Runnable.class)
            .invoke(builder, body);
  }

  static void leak(String kept, boolean survive) {
    List<Object> held = new ArrayList<>();
    Node head = null;
    int length = kept.equals("nodes") ? 0 : Integer.parseInt(kept);
    boolean caught = false;
    while (true) {
      try {
        if (length == 0) {
          head = new Node(head);
        } else {
          held.add(new byte[length]);
        }
      } catch (OutOfMemoryError error) {
        if (!survive || caught) {
          throw error;
        }
        caught = true;
      }
      sink = head;
    }
  }
}

/** 16 bytes with compressed oops and class pointers: a 12-byte header and the reference. */
class Node {
  final Node next;

  Node(Node next) {
    this.next = next;
  }
}
