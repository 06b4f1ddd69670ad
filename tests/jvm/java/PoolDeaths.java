import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ForkJoinPool;
import java.util.concurrent.Future;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;

/**
 * Services that meet a request-level shortage and go on serving: a task leaks into a collection
 * that keeps growing, small and large objects, until the heap runs out, and the pool around it
 * copes as it was made to. Then the program shows the pool still answers and ends with 0.
 * Modes:
 * - "fixed": three execute()d tasks on Executors.newFixedThreadPool(4) run out, each error ends
 *   its worker, and the pool starts another;
 * - "forkjoin": tasks on a ForkJoinPool run out, and get() rethrows the error;
 * - "supplyasync": CompletableFuture.supplyAsync on the common pool, join() rethrows it;
 * - "idle-tpe": a submit()ted task on a pool whose core thread times out 2 s after its last task;
 * - "idle-fjp": the same on a ForkJoinPool whose worker idles out after 2 s;
 * - "per-request": a thread per request; one request catches the error, answers 500 and ends,
 *   while the requests go on coming;
 * - "virtual": a virtual thread's task runs out and the error ends the virtual thread;
 * - "lone-slow-handler": a lone consumer thread dies of it, and its uncaught-exception handler
 *   spends a second writing a crash report; nobody replaces it, and main idles for a minute.
 */
public class PoolDeaths {
  static volatile long sink;

  static Object leak() {
    List<Object> held = new ArrayList<>();
    for (long i = 0; ; i++) {
      held.add(i % 16 == 0 ? new long[8192] : new int[] {(int) i});
    }
  }

  static int answer() {
    return 42;
  }

  /** What main asks of its pool while a task may be filling the heap. */
  interface Step<T> {
    T run() throws Exception;
  }

  /**
   * Runs one of main's own steps as a server's own loop does while a request fills the heap: a
   * step that runs out is tried again once the leaking task has failed and let the heap go.
   */
  static <T> T retrying(Step<T> step) throws Exception {
    while (true) {
      try {
        return step.run();
      } catch (OutOfMemoryError e) {
        pause(50);
      }
    }
  }

  /**
   * Sleeps as a server's own loop does while a request fills the heap: the sleep itself may then
   * run out (Thread.sleep allocates on newer JDKs), which such a loop survives and tries again.
   */
  static void pause(long millis) throws InterruptedException {
    long end = System.nanoTime() + millis * 1_000_000L;
    while (System.nanoTime() < end) {
      try {
        Thread.sleep(Math.max(1, (end - System.nanoTime()) / 1_000_000L));
      } catch (OutOfMemoryError e) {
        // The heap is full for a moment: the leaking task lets go of it when it fails.
      }
    }
  }

  public static void main(String[] args) throws Exception {
    String mode = args[0];
    if (mode.equals("fixed")) {
      ExecutorService pool = Executors.newFixedThreadPool(4);
      // Counted down as each task's error unwinds it, before its worker ends.
      java.util.concurrent.CountDownLatch failed = new java.util.concurrent.CountDownLatch(3);
      for (int i = 0; i < 3; i++) {
        retrying(() -> {
          pool.execute(() -> {
            try {
              leak();
            } finally {
              failed.countDown();
            }
          });
          return null;
        });
        pause(500);
      }
      failed.await();
      System.out.println("pool answered " + retrying(() -> pool.submit(PoolDeaths::answer).get()));
      pool.shutdown();
    } else if (mode.equals("forkjoin")) {
      ForkJoinPool pool = new ForkJoinPool(2);
      for (int i = 0; i < 3; i++) {
        try {
          pool.submit((java.util.concurrent.Callable<Object>) PoolDeaths::leak).get();
        } catch (java.util.concurrent.ExecutionException e) {
          System.out.println("task failed: " + e.getCause().getClass().getSimpleName());
        }
      }
      System.out.println("pool answered " + retrying(() -> pool.submit(PoolDeaths::answer).get()));
      pool.shutdown();
    } else if (mode.equals("supplyasync")) {
      for (int i = 0; i < 3; i++) {
        try {
          CompletableFuture.supplyAsync(PoolDeaths::leak).join();
        } catch (java.util.concurrent.CompletionException e) {
          System.out.println("task failed: " + e.getCause().getClass().getSimpleName());
        }
      }
      System.out.println("pool answered " + CompletableFuture.supplyAsync(PoolDeaths::answer).join());
    } else if (mode.equals("idle-tpe")) {
      ThreadPoolExecutor pool =
          new ThreadPoolExecutor(1, 1, 2, TimeUnit.SECONDS, new LinkedBlockingQueue<>());
      pool.allowCoreThreadTimeOut(true);
      Future<Object> failed = pool.submit((java.util.concurrent.Callable<Object>) PoolDeaths::leak);
      try {
        failed.get();
      } catch (java.util.concurrent.ExecutionException e) {
        System.out.println("task failed: " + e.getCause().getClass().getSimpleName());
      }
      pause(4000);
      System.out.println("pool answered " + retrying(() -> pool.submit(PoolDeaths::answer).get()));
      pool.shutdown();
    } else if (mode.equals("idle-fjp")) {
      ForkJoinPool pool =
          new ForkJoinPool(1, ForkJoinPool.defaultForkJoinWorkerThreadFactory, null, false, 0,
              1, 1, null, 2, TimeUnit.SECONDS);
      try {
        pool.submit((java.util.concurrent.Callable<Object>) PoolDeaths::leak).get();
      } catch (java.util.concurrent.ExecutionException e) {
        System.out.println("task failed: " + e.getCause().getClass().getSimpleName());
      }
      pause(4000);
      System.out.println("pool answered " + retrying(() -> pool.submit(PoolDeaths::answer).get()));
      pool.shutdown();
    } else if (mode.equals("per-request")) {
      for (int request = 1; request <= 30; request++) {
        final boolean leaks = request == 5;
        Thread handler;
        try {
          handler =
            new Thread(
                () -> {
                  try {
                    sink += leaks ? leak().hashCode() : answer();
                  } catch (OutOfMemoryError e) {
                    System.out.println("500");
                  }
                },
                "request-" + request);
          handler.start();
        } catch (OutOfMemoryError e) {
          // The accepting loop survives a full heap and takes the next request.
        }
        pause(100);
      }
      System.out.println("pool answered " + answer());
    } else if (mode.equals("virtual")) {
      // Thread.startVirtualThread(body), through reflection: the programs are built for Java 11.
      Runnable body = PoolDeaths::leak;
      java.lang.reflect.Method start;
      try {
        start = Thread.class.getMethod("startVirtualThread", Runnable.class);
      } catch (NoSuchMethodException e) {
        System.out.println("no virtual threads");
        return;
      }
      Thread virtual = (Thread) start.invoke(null, body);
      virtual.join();
      pause(3000);
      System.out.println("pool answered " + answer());
    } else if (mode.equals("lone-slow-handler")) {
      Thread consumer = new Thread(PoolDeaths::leak, "consumer");
      consumer.setUncaughtExceptionHandler(
          (thread, error) -> {
            long end = System.nanoTime() + 1_000_000_000L;
            StringBuilder report = new StringBuilder();
            while (System.nanoTime() < end) {
              report.setLength(0);
              for (StackTraceElement frame : error.getStackTrace()) {
                report.append(frame).append('\n');
              }
            }
            System.out.println("crash report written");
          });
      consumer.start();
      consumer.join();
      pause(60_000);
      System.out.println("main ends");
    } else {
      throw new IllegalArgumentException(mode);
    }
    System.out.println("main ends");
  }
}
