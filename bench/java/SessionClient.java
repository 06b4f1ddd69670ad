import java.net.HttpURLConnection;
import java.net.URL;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Sends GET requests without cookies from a few threads, so that every request opens a new
 * session, until the server stops answering for the given seconds. Prints the requests answered.
 */
public class SessionClient {
  public static void main(String[] args) throws Exception {
    URL url = new URL(args[0]);
    int threads = Integer.parseInt(args[1]);
    long quietMillis = Long.parseLong(args[2]) * 1000;
    AtomicLong answered = new AtomicLong();
    AtomicLong lastAnswer = new AtomicLong(System.currentTimeMillis());
    for (int t = 0; t < threads; t++) {
      Thread client =
          new Thread(
              () -> {
                while (true) {
                  try {
                    HttpURLConnection connection = (HttpURLConnection) url.openConnection();
                    connection.setConnectTimeout(2000);
                    connection.setReadTimeout(2000);
                    if (connection.getResponseCode() == 200) {
                      answered.incrementAndGet();
                      lastAnswer.set(System.currentTimeMillis());
                    }
                    connection.getInputStream().readAllBytes();
                    connection.disconnect();
                  } catch (Exception e) {
                    try {
                      Thread.sleep(50);
                    } catch (InterruptedException stop) {
                      return;
                    }
                  }
                }
              });
      client.setDaemon(true);
      client.start();
    }
    while (System.currentTimeMillis() - lastAnswer.get() < quietMillis) {
      Thread.sleep(200);
    }
    System.out.println(answered.get() + " answered");
  }
}
