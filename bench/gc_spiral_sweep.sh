#!/usr/bin/env bash
# Which heap sizes a byte[100] leak spirals at on a collector, and what ends each JVM: runs the
# suite's tests/jvm/java/SmallLeak.java at every size from FIRST to LAST MiB in steps of STEP,
# with and without the agent (its default options unless OPTIONS are given), several at a time, each for
# at most LIMIT seconds. Prints one row a size: the size, then for each side the exit status, the
# seconds it ran and what ended it (gc-overhead, event, none: still running at the limit, or
# oom: the JVM's own OutOfMemoryError without the agent).
# Usage: bench/gc_spiral_sweep.sh LIBTARNVIK JAVA_HOME [GC] [FIRST LAST STEP] [LIMIT] [OPTIONS]
set -euo pipefail
agent=$1
java_home=$2
gc=${3:-Parallel}
first=${4:-128}
last=${5:-1024}
step=${6:-32}
limit=${7:-150}
options=${8:-}
here=$(cd "$(dirname "$0")" && pwd)
classes=$(mktemp -d)
trap 'rm -rf "$classes"' EXIT
"$java_home/bin/javac" -d "$classes" "$here/../tests/jvm/java/SmallLeak.java"

one() {
  local size=$1 side=$2 err start end status what
  err=$(mktemp)
  local agent_args=()
  [ "$side" = agent ] && agent_args=("-agentpath:$agent=$options")
  start=$(date +%s%N)
  status=0
  timeout -s KILL "$limit" "$java_home/bin/java" "-XX:+Use${gc}GC" "-Xmx${size}m" \
    "${agent_args[@]}" -cp "$classes" SmallLeak > /dev/null 2> "$err" || status=$?
  end=$(date +%s%N)
  if grep -q 'GC overhead event' "$err"; then what=gc-overhead
  elif grep -q 'Resource exhaustion event' "$err"; then what=event
  elif grep -q 'OutOfMemoryError' "$err"; then what=oom
  else what=none; fi
  rm -f "$err"
  echo "$size $side $status $(((end - start) / 1000000 / 1000)) $what"
}
export -f one
export agent java_home gc limit options classes
seq "$first" "$step" "$last" | while read -r size; do echo "$size agent"; echo "$size none"; done |
  xargs -P "${PARALLEL:-8}" -n 2 bash -c 'one "$0" "$1"' | sort -n
