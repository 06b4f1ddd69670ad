import java.io.InputStream;
import java.util.ArrayList;
import java.util.List;

/**
 * Defines copies of MetaspaceFiller, each in a class loader of its own that stays reachable,
 * until metaspace runs out, and lets the OutOfMemoryError go.
 */
public class MetaspaceExhaustion {
  static final List<Class<?>> HELD = new ArrayList<>();

  /** A loader that defines one class from its bytes; its parent is the boot loader. */
  static final class OneClassLoader extends ClassLoader {
    OneClassLoader() {
      super(null);
    }

    Class<?> define(byte[] bytes) {
      return defineClass(null, bytes, 0, bytes.length);
    }
  }

  public static void main(String[] args) throws Exception {
    byte[] bytes;
    try (InputStream in = MetaspaceExhaustion.class.getResourceAsStream("MetaspaceFiller.class")) {
      bytes = in.readAllBytes();
    }
    System.out.println("filling metaspace");
    while (true) {
      HELD.add(new OneClassLoader().define(bytes));
    }
  }
}
