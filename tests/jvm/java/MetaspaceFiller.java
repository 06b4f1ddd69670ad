import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;

/** Defines generated classes until metaspace runs out, and lets the OutOfMemoryError go. */
public class MetaspaceFiller {
  static final class Definer extends ClassLoader {
    Class<?> define(String name, byte[] bytes) {
      return defineClass(name, bytes, 0, bytes.length);
    }
  }

  /** A public class extending Object with sixteen int fields and nothing else. */
  static byte[] classFile(String name) throws IOException {
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    DataOutputStream out = new DataOutputStream(bytes);
    final int fields = 16;
    out.writeInt(0xCAFEBABE);
    out.writeShort(0);
    out.writeShort(55);
    out.writeShort(6 + fields);
    out.writeByte(1);
    out.writeUTF(name);
    out.writeByte(7);
    out.writeShort(1);
    out.writeByte(1);
    out.writeUTF("java/lang/Object");
    out.writeByte(7);
    out.writeShort(3);
    out.writeByte(1);
    out.writeUTF("I");
    for (int i = 0; i < fields; ++i) {
      out.writeByte(1);
      out.writeUTF("f" + i);
    }
    out.writeShort(0x21);
    out.writeShort(2);
    out.writeShort(4);
    out.writeShort(0);
    out.writeShort(fields);
    for (int i = 0; i < fields; ++i) {
      out.writeShort(0x1);
      out.writeShort(6 + i);
      out.writeShort(5);
      out.writeShort(0);
    }
    out.writeShort(0);
    out.writeShort(0);
    return bytes.toByteArray();
  }

  public static void main(String[] args) throws IOException {
    List<Class<?>> held = new ArrayList<>();
    Definer definer = new Definer();
    System.out.println("defining classes");
    for (int i = 0; ; ++i) {
      String name = "Generated" + i;
      held.add(definer.define(name, classFile(name)));
    }
  }
}
