/**
 * Fills the heap with the smallest objects there are, so that when the first allocation fails
 * not even a small object fits any more, and lets the OutOfMemoryError go.
 */
public class SmallObjectHeapFiller {
  static Object[] head;

  public static void main(String[] args) {
    System.out.println("filling the heap with small objects");
    while (true) {
      Object[] node = new Object[1];
      node[0] = head;
      head = node;
    }
  }
}
