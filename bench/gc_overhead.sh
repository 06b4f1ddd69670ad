#!/usr/bin/env bash
# What the GC callbacks cost a GC-heavy program that does not spiral (bench/java/GcHeavy.java,
# a few hundred collections a second): whole-process time with the GC overhead trigger on,
# against the same program without the agent and against the agent with the trigger off.
# Usage: bench/gc_overhead.sh [AGENT] [RUNS] [ROUNDS]
set -euo pipefail
agent=$(realpath "${1:-build/src/libtarnvik.so}")
runs=${2:-10}
rounds=${3:-5000}
java=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}/bin/java
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${java%/java}/javac" -d "$work" "$(dirname "$0")/java/GcHeavy.java"

for gc in G1 Parallel; do
  base="$java -XX:+Use${gc}GC -Xmx64m"
  on="-agentpath:$agent=gcOverheadPercent=80,gcOverheadWindow=10"
  echo "== $gc: trigger on / no agent"
  # shellcheck disable=SC2086
  farm-bench -n "$runs" --timeout 600 --vs "$base -cp $work GcHeavy $rounds" -- \
    $base "$on" -cp "$work" GcHeavy "$rounds"
  echo "== $gc: trigger on / agent with the trigger off"
  # shellcheck disable=SC2086
  farm-bench -n "$runs" --timeout 600 --vs "$base -agentpath:$agent -cp $work GcHeavy $rounds" -- \
    $base "$on" -cp "$work" GcHeavy "$rounds"
done
