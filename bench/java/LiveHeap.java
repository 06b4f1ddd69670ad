import java.util.ArrayList;
import java.util.List;

/**
 * Holds about the given number of MiB of live objects, half in 4 KiB arrays and half in small
 * linked nodes, prints "ready", then either asks for more heap than there is ("exhaust") or
 * waits to be dumped from outside ("wait"). Args: MiB, mode.
 */
public class LiveHeap {
  static final class Node {
    long value;
    Node next;
  }

  static final List<Object> HELD = new ArrayList<>();

  public static void main(String[] args) throws Exception {
    long bytes = Long.parseLong(args[0]) << 20;
    for (long i = 0; i < bytes / 2 / 4096; i++) {
      HELD.add(new byte[4096 - 16]);
    }
    Node head = null;
    for (long i = 0; i < bytes / 2 / 24; i++) {
      Node node = new Node();
      node.value = i;
      node.next = head;
      head = node;
    }
    HELD.add(head);
    System.gc();
    System.out.println("ready");
    if (args[1].equals("exhaust")) {
      HELD.add(new byte[Integer.MAX_VALUE - 16]);
    } else {
      Thread.sleep(Long.MAX_VALUE);
    }
  }
}
