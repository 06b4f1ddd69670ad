#!/usr/bin/env python3
"""The heap dump plain and gzip-compressed, through the agent and through jcmd.

dumps: a live heap of about 1 GiB (bench/java/LiveHeap.java, G1, -Xmx2g) dumped through the
  agent (heapDumpGzipLevel=N; the time from the JVM's "Posting Resource Exhausted event" line to
  the agent's notice) and through `jcmd <pid> GC.heap_dump -gz=N` on the same program (the
  command's wall time). Level 0 is plain HPROF (dumpHeap through the agent, jcmd without -gz).
factor: the dump's size divided by the used heap before it (the "before" figure of the dump's
  own full collection in -Xlog:gc), for leaks of small nodes and of large arrays
  (tests/jvm/java/LeakingService.java), plain and compressed.

Usage (from the repository root, after the default build):
  bench/compressed_dump.py dumps [RUNS] [LEVELS, e.g. 0,1,6]
  bench/compressed_dump.py factor [HEAP, e.g. 512m]
JAVA_HOME picks the JDK (default: JDK 17).
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

JAVA_HOME = os.environ.get("JAVA_HOME", "/usr/lib/jvm/java-17-openjdk-amd64")
JAVA = os.path.join(JAVA_HOME, "bin", "java")
AGENT = os.path.abspath("build/src/libtarnvik.so")


def compile_programs(work):
    classes = os.path.join(work, "classes")
    subprocess.run([os.path.join(JAVA_HOME, "bin", "javac"), "-d", classes,
                    "bench/java/LiveHeap.java", "tests/jvm/java/LeakingService.java"], check=True)
    return classes


def agent_dump(classes, work, level, mib):
    dump = os.path.join(work, "agent.hprof" + (".gz" if level else ""))
    options = f"printMemoryUsage=0,heapDumpPath={dump},heapDumpGzipLevel={level}"
    process = subprocess.Popen([JAVA, "-Xmx2g", "-XX:+UseG1GC", f"-agentpath:{AGENT}={options}",
                                "-cp", classes, "LiveHeap", str(mib), "exhaust"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    posted = written = None
    for line in process.stdout:
        if posted is None and "Posting Resource Exhausted event" in line:
            posted = time.monotonic()
        if "Heapdump written to" in line:
            written = time.monotonic()
    process.wait()
    size = os.path.getsize(dump)
    os.remove(dump)
    return written - posted, size


def jcmd_dump(classes, work, level, mib):
    dump = os.path.join(work, "jcmd.hprof" + (".gz" if level else ""))
    process = subprocess.Popen([JAVA, "-Xmx2g", "-XX:+UseG1GC", "-cp", classes, "LiveHeap",
                                str(mib), "wait"], stdout=subprocess.PIPE, text=True)
    for line in process.stdout:
        if "ready" in line:
            break
    command = [os.path.join(JAVA_HOME, "bin", "jcmd"), str(process.pid), "GC.heap_dump"]
    if level:
        command.append(f"-gz={level}")
    start = time.monotonic()
    subprocess.run(command + [dump], check=True, stdout=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    process.kill()
    process.wait()
    size = os.path.getsize(dump)
    os.remove(dump)
    return elapsed, size


def dumps(runs, levels, mib=1024):
    work = tempfile.mkdtemp(prefix="tarnvik-bench-")
    try:
        classes = compile_programs(work)
        print(f"JDK {JAVA_HOME}, {mib} MiB live, G1, -Xmx2g, median of {runs}")
        print("| gzip level | agent: time | agent: size | jcmd: time | jcmd: size |")
        print("|---|---|---|---|---|")
        for level in levels:
            agent = [agent_dump(classes, work, level, mib) for _ in range(runs)]
            jcmd = [jcmd_dump(classes, work, level, mib) for _ in range(runs)]
            row = [str(level) if level else "0 (plain)"]
            for results in (agent, jcmd):
                row.append(f"{statistics.median(t for t, _ in results):.2f} s")
                row.append(f"{statistics.median(s for _, s in results) / 1e6:.0f} MB")
            print("| " + " | ".join(row) + " |", flush=True)
    finally:
        shutil.rmtree(work)


FULL_GC = re.compile(r"Pause Full \(Heap Dump Initiated GC\) (\d+)M->")


def factor(heap):
    work = tempfile.mkdtemp(prefix="tarnvik-bench-")
    try:
        classes = compile_programs(work)
        print(f"JDK {JAVA_HOME}, G1, -Xmx{heap}: dump size / used heap before the dump")
        print("| leak | plain | gzip 1 | gzip 6 |")
        print("|---|---|---|---|")
        for leak, name in (("nodes", "small nodes (16 B)"), ("600000", "large arrays (600 kB, zeroed)")):
            row = [name]
            for level in (0, 1, 6):
                dump = os.path.join(work, "heap.hprof" + (".gz" if level else ""))
                options = f"printMemoryUsage=0,heapDumpPath={dump},heapDumpGzipLevel={level}"
                out = subprocess.run([JAVA, f"-Xmx{heap}", "-XX:+UseG1GC", "-Xlog:gc",
                                      f"-agentpath:{AGENT}={options}", "-cp", classes,
                                      "LeakingService", leak], capture_output=True, text=True).stdout
                # The dump's own collection; with gzip it is GC.heap_dump's, named the same.
                before = FULL_GC.findall(out)
                if not before:
                    before = re.findall(r"Pause Full \((?:Diagnostic Command|Heap Dump Initiated GC)\) (\d+)M->", out)
                used = int(before[-1]) * 1024 * 1024
                row.append(f"{os.path.getsize(dump) / used:.3f}")
                os.remove(dump)
            print("| " + " | ".join(row) + " |", flush=True)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    mode = sys.argv[1] if len(sys.argv) > 1 else "dumps"
    if mode == "factor":
        factor(sys.argv[2] if len(sys.argv) > 2 else "512m")
    else:
        runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
        levels = [int(v) for v in (sys.argv[3] if len(sys.argv) > 3 else "0,1,6").split(",")]
        dumps(runs, levels)
