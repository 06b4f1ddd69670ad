import java.io.File;
import java.lang.reflect.Method;
import java.net.ProtocolFamily;
import java.net.SocketAddress;
import java.net.StandardProtocolFamily;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.util.Arrays;

/**
 * Waits for the JVM's attach listener socket (/tmp/.java_pid<pid>), which the agent's
 * compressed dump starts at VMInit, then meddles with it as the world around a service does, and
 * runs another program. Args: "remove" (deletes the socket, as a cleaner of /tmp does) or
 * "stall" (connects and sends half a request, "1\0", then holds the connection, as a stuck
 * client does), then the main class to run and its args. Prints "removed" or "stalled".
 */
public class MeddlesWithAttachListener {
  static Object held;

  public static void main(String[] args) throws Exception {
    File socket = new File("/tmp/.java_pid" + ProcessHandle.current().pid());
    long deadline = System.nanoTime() + 60_000_000_000L;
    while (!socket.exists()) {
      if (System.nanoTime() > deadline) {
        System.out.println("no socket");
        System.exit(3);
      }
      Thread.sleep(5);
    }
    if (args[0].equals("remove")) {
      if (!socket.delete()) {
        System.out.println("not removed");
        System.exit(3);
      }
      System.out.println("removed");
    } else {
      held = stall(socket.getPath());
      System.out.println("stalled");
    }
    Method entry = Class.forName(args[1]).getMethod("main", String[].class);
    entry.invoke(null, (Object) Arrays.copyOfRange(args, 2, args.length));
  }

  // A UNIX socket through the JDK 16 API, by reflection: the programs are built for Java 11.
  static SocketChannel stall(String path) throws Exception {
    ProtocolFamily unix = Enum.valueOf(StandardProtocolFamily.class, "UNIX");
    SocketAddress address =
        (SocketAddress)
            Class.forName("java.net.UnixDomainSocketAddress")
                .getMethod("of", String.class)
                .invoke(null, path);
    SocketChannel channel =
        (SocketChannel)
            SocketChannel.class.getMethod("open", ProtocolFamily.class).invoke(null, unix);
    channel.connect(address);
    channel.write(ByteBuffer.wrap(new byte[] {'1', 0}));
    return channel;
  }
}
