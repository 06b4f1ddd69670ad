/**
 * A system class loader (-Djava.system.class.loader=StallingLoader) that never answers for
 * java.lang.management, as one that fetches classes from a server that stopped answering would.
 * The agent's preparation, which looks the management classes up through the system loader on a
 * thread of its own, is held there for good; the application, which never asks for them, runs.
 * It is parallel capable, as loaders of servers are: the JVM then holds no lock on the loader
 * while it loads, so the stalled lookup keeps no other class from loading (the main class
 * itself, loaded after VMInit, waited for good behind it).
 */
public class StallingLoader extends ClassLoader {
  static {
    registerAsParallelCapable();
  }

  public StallingLoader(ClassLoader parent) {
    super(parent);
  }

  @Override
  protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
    if (name.startsWith("java.lang.management.")) {
      Object never = new Object();
      synchronized (never) {
        while (true) {
          try {
            never.wait();
          } catch (InterruptedException e) {
            // Still never answers.
          }
        }
      }
    }
    return super.loadClass(name, resolve);
  }
}
