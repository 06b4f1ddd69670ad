#!/usr/bin/env bash
# The time the JVM takes to write a heap dump of a live heap of about 1 GiB, through the agent
# (from the JVM's "Posting Resource Exhausted event" line to the agent's notice) and through
# `jcmd <pid> GC.heap_dump` on the same program (the jcmd command's wall time, and the time
# the JVM itself reports). Both dump live objects only, after a full collection.
# Usage: bench/heapdump.sh [RUNS] [MIB]   (from the repository root, after the default build)
set -euo pipefail
runs=${1:-5}
mib=${2:-1024}
java_home=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}
agent=$PWD/build/src/libtarnvik.so
work=$(mktemp -d /tmp/tarnvik-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$java_home/bin/javac" -d "$work/classes" bench/java/LiveHeap.java
jvm=("$java_home/bin/java" -Xmx2g -XX:+UseG1GC -cp "$work/classes")

# Each line of standard input, prefixed with the wall-clock time it arrived, in microseconds.
stamp() { while IFS= read -r line; do echo "${EPOCHREALTIME/./} $line"; done; }
source "$(dirname "$0")/timing.sh"

agent_ms=() jcmd_wall_ms=() jcmd_jvm_ms=() sizes=()
for run in $(seq "$runs"); do
  dump="$work/agent-$run.hprof"
  # The agent ends the JVM with SIGKILL; the group keeps the shell from reporting it.
  { "${jvm[@]}" "-agentpath:$agent=printMemoryUsage=0,heapDumpPath=$dump" LiveHeap "$mib" \
    exhaust || true; } 2> /dev/null | stamp > "$work/agent-$run.out"
  posted=$(grep -m1 'Posting Resource Exhausted event' "$work/agent-$run.out" | cut -d' ' -f1)
  written=$(grep -m1 'Heapdump written to' "$work/agent-$run.out" | cut -d' ' -f1)
  agent_ms+=($(((written - posted) / 1000)))
  sizes+=("agent $(stat -c %s "$dump")")
  rm -f "$dump"

  dump="$work/jcmd-$run.hprof"
  "${jvm[@]}" LiveHeap "$mib" wait > "$work/jcmd-$run.out" 2>&1 &
  pid=$!
  until grep -q ready "$work/jcmd-$run.out"; do sleep 0.1; done
  start=$(date +%s%N)
  "$java_home/bin/jcmd" "$pid" GC.heap_dump "$dump" > "$work/jcmd-$run.report"
  end=$(date +%s%N)
  kill -9 "$pid"; wait "$pid" 2> /dev/null || true
  jcmd_wall_ms+=($(((end - start) / 1000000)))
  jcmd_jvm_ms+=("$(grep -o 'in [0-9.]* secs' "$work/jcmd-$run.report" | awk '{ printf "%d", $2 * 1000 }')")
  sizes+=("jcmd $(stat -c %s "$dump")")
  rm -f "$dump"
  echo "run $run: agent ${agent_ms[-1]} ms; jcmd ${jcmd_wall_ms[-1]} ms (JVM reports ${jcmd_jvm_ms[-1]} ms)"
done
printf '%s\n' "${sizes[@]}" | sort | uniq -c | sed 's/^/dump bytes: /'
echo "median of $runs, ${mib} MiB live: agent $(printf '%s\n' "${agent_ms[@]}" | median) ms," \
  "jcmd $(printf '%s\n' "${jcmd_wall_ms[@]}" | median) ms" \
  "(JVM reports $(printf '%s\n' "${jcmd_jvm_ms[@]}" | median) ms)"
