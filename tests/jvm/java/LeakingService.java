import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CyclicBarrier;

/**
 * Leaks the way a service does: keeps what it allocates in a collection that only grows, until
 * the heap is full to the last byte. Args: the kept objects ("nodes" for a linked list of the
 * smallest objects, or the length of the byte[]s kept), the number of threads that leak at once,
 * and "survive" to catch the first OutOfMemoryError of each thread and go on leaking.
 */
public class LeakingService {
  static volatile Object sink;

  public static void main(String[] args) throws Exception {
    String kept = args[0];
    int threads = args.length > 1 ? Integer.parseInt(args[1]) : 1;
    boolean survive = args.length > 2 && args[2].equals("survive");
    CyclicBarrier start = new CyclicBarrier(threads);
    List<Thread> all = new ArrayList<>();
    for (int i = 0; i < threads; i++) {
      Thread thread =
          new Thread(
              () -> {
                try {
                  start.await();
                } catch (Exception e) {
                  throw new RuntimeException(e);
                }
                leak(kept, survive);
              });
      thread.start();
      all.add(thread);
    }
    System.out.println("leaking " + kept + " on " + threads + " thread(s)");
    for (Thread thread : all) {
      thread.join();
    }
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
