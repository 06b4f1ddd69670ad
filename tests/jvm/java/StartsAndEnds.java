/** Starts, says so and ends: for what the agent says at start-up. */
public class StartsAndEnds {
  public static void main(String[] args) {
    System.out.println("started");
  }
}
