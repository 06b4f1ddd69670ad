import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Loads the agent into its own running JVM as an operator would, through jcmd, then runs
 * another program. Args: the jcmd binary, the agent's path, any of "fill=SHARE" (hold live
 * arrays until that share of the maximum heap is used, before attaching), then one options text
 * per attach ("none" for no options; "raw:TEXT" is passed unquoted, as a careless shell would),
 * then "--", the main class to run and its args. Prints jcmd's lines as "jcmd: ..." and, after
 * each attach, the heap in use after a collection as "used: BYTES".
 */
public class SelfAttach {
  static final List<long[]> HELD = new ArrayList<>();

  public static void main(String[] args) throws Exception {
    String jcmd = args[0];
    String agent = args[1];
    int at = 2;
    Runtime runtime = Runtime.getRuntime();
    // Lets an agent loaded at start-up finish its preparation.
    Thread.sleep(500);
    if (args[at].startsWith("fill=")) {
      double share = Double.parseDouble(args[at].substring(5));
      while (runtime.totalMemory() - runtime.freeMemory() < share * runtime.maxMemory()) {
        HELD.add(new long[1024]);
      }
      at++;
    }
    System.out.println("used: " + used(runtime));
    for (; !args[at].equals("--"); at++) {
      attach(jcmd, agent, args[at]);
      System.out.println("used: " + used(runtime));
    }
    String main = args[at + 1];
    String[] rest = Arrays.copyOfRange(args, at + 2, args.length);
    Method entry = Class.forName(main).getMethod("main", String[].class);
    entry.invoke(null, (Object) rest);
  }

  static long used(Runtime runtime) {
    System.gc();
    return runtime.totalMemory() - runtime.freeMemory();
  }

  static void attach(String jcmd, String agent, String options) throws Exception {
    List<String> command = new ArrayList<>();
    command.add(jcmd);
    command.add(Long.toString(ProcessHandle.current().pid()));
    if (options.startsWith("jcmd:")) {
      command.add(options.substring(5));
    } else {
      command.add("JVMTI.agent_load");
      command.add(agent);
      if (options.startsWith("raw:")) {
        command.add(options.substring(4));
      } else if (!options.equals("none")) {
        command.add("\"" + options + "\"");
      }
    }
    Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
    try (BufferedReader lines =
        new BufferedReader(new InputStreamReader(process.getInputStream()))) {
      for (String line; (line = lines.readLine()) != null; ) {
        System.out.println("jcmd: " + line);
      }
    }
    System.out.println("jcmd exited " + process.waitFor());
  }
}
