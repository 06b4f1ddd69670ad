import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.zip.DataFormatException;
import java.util.zip.Deflater;
import java.util.zip.Inflater;

/**
 * A service that compresses and decompresses bodies while its cache leaks. Worker threads
 * deflate and inflate 64 KiB bodies in loops, as a gzip filter does, each with its own Deflater
 * or Inflater working on byte[] buffers: the JDK's zlib glue reaches those arrays through
 * GetPrimitiveArrayCritical, so at almost any moment some worker is inside a JNI critical region.
 * Meanwhile main keeps small and large objects in a collection that only grows, until the heap
 * is exhausted. Arg: "both" (four deflating and four inflating threads), "deflate" or "inflate"
 * (eight threads of one kind). Says "compressing" once every worker has done a whole body.
 */
public class CompressingLeak {
  static final int BODY = 64 * 1024;
  static final int WORKERS = 8;
  static final List<Object> HELD = new ArrayList<>();

  public static void main(String[] args) throws Exception {
    String kinds = args[0];
    int deflaters = kinds.equals("inflate") ? 0 : kinds.equals("deflate") ? WORKERS : WORKERS / 2;
    byte[] body = body();
    byte[] scratch = new byte[BODY];
    byte[] compressed = Arrays.copyOf(scratch, deflate(new Deflater(), body, scratch));
    if (inflate(new Inflater(), compressed, scratch) != BODY || !Arrays.equals(scratch, body)) {
      throw new AssertionError("the body does not survive a round trip");
    }
    CountDownLatch working = new CountDownLatch(WORKERS);
    for (int i = 0; i < WORKERS; ++i) {
      boolean deflating = i < deflaters;
      Thread worker =
          new Thread(
              () -> {
                byte[] out = new byte[BODY];
                if (deflating) {
                  Deflater deflater = new Deflater();
                  while (true) {
                    deflate(deflater, body, out);
                    working.countDown();
                  }
                } else {
                  Inflater inflater = new Inflater();
                  while (true) {
                    inflate(inflater, compressed, out);
                    working.countDown();
                  }
                }
              },
              (deflating ? "deflater-" : "inflater-") + i);
      worker.setDaemon(true);
      worker.start();
    }
    working.await();
    System.out.println(
        "compressing on "
            + deflaters
            + " deflating and "
            + (WORKERS - deflaters)
            + " inflating threads, "
            + body.length
            + " bytes to "
            + compressed.length);
    for (long i = 0; ; ++i) {
      HELD.add(new long[16 * 1024]);
      for (int j = 0; j < 64; ++j) {
        HELD.add("entry " + i + "/" + j);
      }
    }
  }

  // Log lines as a service writes them: compressible, but not a single repeated byte.
  static byte[] body() {
    StringBuilder text = new StringBuilder();
    for (int i = 0; text.length() < BODY; ++i) {
      text.append("{\"id\":")
          .append(i)
          .append(",\"user\":\"user")
          .append(i * 7919 % 997)
          .append("\",\"path\":\"/api/v1/items/")
          .append(i * 31 % 1000)
          .append("\",\"status\":")
          .append(i % 13 == 0 ? 404 : 200)
          .append("}\n");
    }
    return Arrays.copyOf(text.toString().getBytes(StandardCharsets.US_ASCII), BODY);
  }

  // The whole of `input` through `out`, which takes all of it at once: the length of the output.
  // The loops allocate nothing, so only main's leak runs the heap out.
  static int deflate(Deflater deflater, byte[] input, byte[] out) {
    deflater.reset();
    deflater.setInput(input);
    deflater.finish();
    int length = deflater.deflate(out);
    if (!deflater.finished()) {
      throw new AssertionError("the compressed body does not fit in " + out.length + " bytes");
    }
    return length;
  }

  static int inflate(Inflater inflater, byte[] input, byte[] out) {
    inflater.reset();
    inflater.setInput(input);
    try {
      int length = inflater.inflate(out);
      if (!inflater.finished()) {
        throw new AssertionError("the body does not fit in " + out.length + " bytes");
      }
      return length;
    } catch (DataFormatException e) {
      throw new AssertionError(e);
    }
  }
}
