#!/usr/bin/env python3
"""Time from the trigger to the end of the process, for the hostile cases of the ending.

The trigger is the JVM's own log line of the event ("Posting Resource Exhausted event", with its
uptime), sent to a file of its own; the end is the child's exit. Usage:
  bench/ending_times.py [BUILD_DIR] [JAVA_HOME]
"""
import os, re, subprocess, sys, tempfile, threading, time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
java = (sys.argv[2] if len(sys.argv) > 2 else "/usr/lib/jvm/java-17-openjdk-amd64") + "/bin/java"
agent = os.path.abspath(build + "/src/libtarnvik.so")
classes = os.path.abspath(build + "/tests/jvm/classes")


def full_pipe():
    r, w = os.pipe()
    fd = os.open(f"/proc/self/fd/{w}", os.O_WRONLY | os.O_NONBLOCK)
    for size in (4096, 1):
        try:
            while True:
                os.write(fd, b"#" * size)
        except BlockingIOError:
            pass
    os.close(fd)
    return r, w


def slow_reader(fd):
    while os.read(fd, 4096):
        time.sleep(0.5)


def run(name, options, main, out="read", err="read", jvm=(), env=None, args=(), heap="32m",
        gc="Serial"):
    log = tempfile.mktemp()
    cmd = [java, "-Xcheck:jni", f"-agentpath:{agent}={options}", f"-Xmx{heap}", f"-XX:+Use{gc}GC",
           "-Xlog:jvmti=off", f"-Xlog:jvmti=error:file={log}:uptime", *jvm, "-cp", classes, main,
           *args]
    fds, keep = {}, []
    for stream, mode in (("out", out), ("err", err)):
        if mode == "stuck":
            r, w = full_pipe()
            keep.append(r)
        else:
            r, w = os.pipe()
            threading.Thread(target=slow_reader if mode == "slow" else
                             (lambda f: [None for _ in iter(lambda: os.read(f, 65536), b"")]),
                             args=(r,), daemon=True).start()
        fds[stream] = w
    start = time.monotonic()
    child = subprocess.Popen(cmd, stdout=fds["out"], stderr=fds["err"],
                             env={**os.environ, **(env or {})})
    os.close(fds["out"]), os.close(fds["err"])
    status = child.wait(timeout=900)
    end = time.monotonic()
    trigger = None
    with open(log) as text:
        for line in text:
            m = re.match(r"\[(\d+\.\d+)s\]", line)
            if m:
                trigger = float(m.group(1))  # the last posting is the one that triggered
    os.unlink(log)
    for r in keep:
        os.close(r)
    shown = 128 - status if status < 0 else status
    print(f"{name:40s} status {shown:3d}  trigger {trigger:6.2f} s  trigger to end "
          f"{end - start - trigger:6.2f} s")


run("stdout stuck (histogram)", "printHeapHistogram=1", "QuietLeak", out="stuck")
run("stderr stuck (histogram)", "printHeapHistogram=1", "QuietLeak", err="stuck")
run("both stuck (histogram)", "printHeapHistogram=1", "QuietLeak", out="stuck", err="stuck")
run("slow reader, killDeadline=10", "printHeapHistogram=1,killDeadline=10", "ChattyLeak",
    out="slow", err="slow")
run("killDeadline=2", "killDeadline=2", "QuietLeak")
run("-Xrs", "", "QuietLeak", jvm=["-Xrs"])
run("main returns during the pause", "", "ExitDuringEnding", args=["return", "2000"],
    jvm=["-Xmx64m"])
run("System.exit(42) during the pause", "", "ExitDuringEnding", args=["exit", "2000"],
    jvm=["-Xmx64m"])
run("loaded twice, count=1", "count=1,time=30", "CaughtExhaustions", args=["3", "100"],
    env={"JAVA_TOOL_OPTIONS": f"-agentpath:{agent}=count=1,time=30"})
run("defaults (for comparison)", "", "QuietLeak")

# What the suspended application holds: threads inside JNI critical regions (Inflater and
# Deflater), a class loader's lock. The reports and the dump come, and the deadline never.
dumps = tempfile.mkdtemp()
held = f"count=0,printHeapHistogram=1,heapDumpPath={dumps}/heap-%s-%f.hprof,killDeadline=40"
for gc in ("G1", "Parallel", "Serial", "Z"):
    run(f"inflating and deflating, {gc}", held, "CompressingLeak", args=["both"], heap="128m",
        gc=gc)
run("a locked class loader, G1", held, "LockedLoaderLeak", args=["hold"], heap="128m", gc="G1")
run("a debugger holds can_suspend, G1", held, "LeakingService", args=["nodes"], heap="64m",
    gc="G1", jvm=["-agentlib:jdwp=transport=dt_socket,server=y,suspend=n,address=127.0.0.1:0"])
for name in os.listdir(dumps):
    os.unlink(os.path.join(dumps, name))
os.rmdir(dumps)
