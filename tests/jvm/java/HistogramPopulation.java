import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.lang.management.ManagementFactory;
import java.lang.reflect.Constructor;
import java.util.ArrayList;
import java.util.List;
import javax.management.ObjectName;

/**
 * Holds an exact live population of its own classes, prints the JVM's own class histogram of
 * the live heap, then exhausts the heap.
 */
public class HistogramPopulation {
  static final int ITEMS = 123457;
  static final int SLOT_ARRAYS = 321;
  static final int SLOT_ARRAY_LENGTH = 7;
  static final int GLYPHS = 77;

  // An Object[], so that the holder adds no row of the classes counted.
  static Object[] held;

  public static void main(String[] args) throws Exception {
    held = new Object[ITEMS + SLOT_ARRAYS + GLYPHS];
    int at = 0;
    for (int i = 0; i < ITEMS; ++i) {
      held[at++] = new PopulationItem(i);
    }
    for (int i = 0; i < SLOT_ARRAYS; ++i) {
      held[at++] = new PopulationSlot[SLOT_ARRAY_LENGTH];
    }
    Constructor<?> glyph = glyphClass().getDeclaredConstructor();
    glyph.setAccessible(true);
    for (int i = 0; i < GLYPHS; ++i) {
      held[at++] = glyph.newInstance();
    }

    String histogram =
        (String)
            ManagementFactory.getPlatformMBeanServer()
                .invoke(
                    new ObjectName("com.sun.management:type=DiagnosticCommand"),
                    "gcClassHistogram",
                    new Object[] {new String[0]},
                    new String[] {String[].class.getName()});
    System.out.println("JVM histogram begin");
    System.out.print(histogram);
    System.out.println("JVM histogram end");

    List<long[]> filler = new ArrayList<>();
    while (true) {
      filler.add(new long[64 * 1024]);
    }
  }

  /**
   * A class whose name holds U+10400, which modified UTF-8 writes as two encoded surrogates:
   * GlyphHolder's class file with its name replaced, so that no file name has to hold it.
   */
  static Class<?> glyphClass() throws IOException {
    byte[] template;
    try (InputStream in = HistogramPopulation.class.getResourceAsStream("GlyphHolder.class")) {
      template = in.readAllBytes();
    }
    byte[] from = utf8Constant("GlyphHolder");
    byte[] to = utf8Constant("Glyph\uD801\uDC00Holder");
    int found = indexOf(template, from);
    if (found < 0) {
      throw new IllegalStateException("no class name in GlyphHolder.class");
    }
    ByteArrayOutputStream renamed = new ByteArrayOutputStream();
    renamed.write(template, 0, found);
    renamed.write(to);
    renamed.write(template, found + from.length, template.length - found - from.length);
    return new BytesLoader().define(renamed.toByteArray());
  }

  /** A CONSTANT_Utf8 entry of a class file: tag 1, then the text as writeUTF writes it. */
  static byte[] utf8Constant(String text) throws IOException {
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    DataOutputStream out = new DataOutputStream(bytes);
    out.writeByte(1);
    out.writeUTF(text);
    return bytes.toByteArray();
  }

  static int indexOf(byte[] haystack, byte[] needle) {
    outer:
    for (int i = 0; i + needle.length <= haystack.length; ++i) {
      for (int j = 0; j < needle.length; ++j) {
        if (haystack[i + j] != needle[j]) {
          continue outer;
        }
      }
      return i;
    }
    return -1;
  }

  static final class BytesLoader extends ClassLoader {
    BytesLoader() {
      super(HistogramPopulation.class.getClassLoader());
    }

    Class<?> define(byte[] bytes) {
      return defineClass(null, bytes, 0, bytes.length);
    }
  }
}

/** 16 bytes with compressed class pointers: a 12-byte header and the int. */
class PopulationItem {
  final int value;

  PopulationItem(int value) {
    this.value = value;
  }
}

/** Only ever the element type of arrays. */
class PopulationSlot {}

/** The template of the class with the non-BMP name; never instantiated itself. */
class GlyphHolder {}
