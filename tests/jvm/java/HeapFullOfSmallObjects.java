/** Fills the heap with the smallest objects there are, until not one more fits. */
public class HeapFullOfSmallObjects {
  static SmallNode head;

  public static void main(String[] args) {
    System.out.println("filling the heap with small objects");
    while (true) {
      head = new SmallNode(head);
    }
  }
}

/** 16 bytes with compressed oops and class pointers: a 12-byte header and the reference. */
class SmallNode {
  final SmallNode next;

  SmallNode(SmallNode next) {
    this.next = next;
  }
}
