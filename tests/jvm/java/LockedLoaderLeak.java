import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.lang.reflect.Method;
import java.util.concurrent.CountDownLatch;

/**
 * A plug-in host whose plug-in loader is not parallel capable: its loadClass is synchronized on
 * the loader, as in loaders written before Java 7. The plug-in, defined by that loader, keeps a
 * cache that only grows until the heap is exhausted, while other threads take the loader's
 * monitor. Arg: "hold" (one thread keeps the monitor, sleeping inside synchronized(loader), as a
 * registry that initialises its plug-ins under the loader's lock does) or "load" (four threads
 * keep loading classes through the loader). Says "leaking" once the plug-in has everything it
 * needs and the monitor is taken.
 */
public class LockedLoaderLeak {
  public static void main(String[] args) throws Exception {
    String how = args[0];
    PluginLoader loader = new PluginLoader(LockedLoaderLeak.class.getClassLoader());
    Class<?> plugin = loader.loadClass("PluginCache");
    if (plugin.getClassLoader() != loader) {
      throw new AssertionError("PluginCache was defined by " + plugin.getClassLoader());
    }
    Runnable takeTheMonitor =
        () -> {
          if (how.equals("hold")) {
            hold(loader);
          } else {
            keepLoading(loader);
          }
          System.out.println("leaking through a plug-in whose loader is locked (" + how + ")");
        };
    // PluginCache is in the loader's package, not in this one.
    Method leak = plugin.getDeclaredMethod("leak", Runnable.class);
    leak.setAccessible(true);
    leak.invoke(null, takeTheMonitor);
  }

  // Returns once another thread owns the loader's monitor, which it never gives back.
  static void hold(PluginLoader loader) {
    CountDownLatch held = new CountDownLatch(1);
    Thread registry =
        new Thread(
            () -> {
              synchronized (loader) {
                held.countDown();
                while (true) {
                  try {
                    Thread.sleep(1000);
                  } catch (InterruptedException e) {
                    // keeps the monitor all the same
                  }
                }
              }
            },
            "plugin-registry");
    registry.setDaemon(true);
    registry.start();
    awaitUninterruptibly(held);
  }

  // Returns once four threads load classes through the loader without end: at almost any
  // moment one of them is inside its synchronized loadClass.
  static void keepLoading(PluginLoader loader) {
    String[] names = {
      "java.util.HashMap", "java.util.ArrayList", "java.lang.StringBuilder", "PluginCache"
    };
    CountDownLatch loading = new CountDownLatch(4);
    for (int i = 0; i < 4; ++i) {
      Thread thread =
          new Thread(
              () -> {
                for (int n = 0; ; ++n) {
                  try {
                    loader.loadClass(names[n % names.length]);
                  } catch (ClassNotFoundException e) {
                    throw new AssertionError(e);
                  }
                  loading.countDown();
                }
              },
              "plugin-loading-" + i);
      thread.setDaemon(true);
      thread.start();
    }
    awaitUninterruptibly(loading);
  }

  static void awaitUninterruptibly(CountDownLatch latch) {
    while (true) {
      try {
        latch.await();
        return;
      } catch (InterruptedException e) {
        // waits on
      }
    }
  }
}

/**
 * Defines the classes of the plug-in, PluginCache and its nested classes, from their bytes on the
 * class path; everything else comes from the parent. Never registered as parallel capable.
 */
class PluginLoader extends ClassLoader {
  PluginLoader(ClassLoader parent) {
    super(parent);
  }

  @Override
  protected synchronized Class<?> loadClass(String name, boolean resolve)
      throws ClassNotFoundException {
    Class<?> loaded = findLoadedClass(name);
    if (loaded == null) {
      if (name.equals("PluginCache") || name.startsWith("PluginCache$")) {
        byte[] bytes = classBytes(name);
        loaded = defineClass(name, bytes, 0, bytes.length);
      } else {
        loaded = getParent().loadClass(name);
      }
    }
    if (resolve) {
      resolveClass(loaded);
    }
    return loaded;
  }

  private byte[] classBytes(String name) throws ClassNotFoundException {
    try (InputStream in = getParent().getResourceAsStream(name.replace('.', '/') + ".class")) {
      if (in == null) {
        throw new ClassNotFoundException(name);
      }
      ByteArrayOutputStream bytes = new ByteArrayOutputStream();
      in.transferTo(bytes);
      return bytes.toByteArray();
    } catch (IOException e) {
      throw new ClassNotFoundException(name, e);
    }
  }
}

/**
 * The plug-in: a cache that only grows, of small entries and large payloads, each allocated in
 * leak itself. The first round resolves everything the loop uses; then the monitor is taken.
 */
class PluginCache {
  static Entry newest;
  static long entries;

  public static void leak(Runnable onceEverythingIsLoaded) {
    round();
    onceEverythingIsLoaded.run();
    while (true) {
      round();
    }
  }

  static void round() {
    newest = new Entry(newest, new byte[128 * 1024]);
    for (int i = 0; i < 64; ++i) {
      newest = new Entry(newest, new byte[24]);
    }
    entries += 65;
  }

  static final class Entry {
    final Entry older;
    final byte[] payload;

    Entry(Entry older, byte[] payload) {
      this.older = older;
      this.payload = payload;
    }
  }
}
