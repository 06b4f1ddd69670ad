#!/usr/bin/env bash
# What the GC callbacks cost a GC-heavy program that does not spiral (bench/java/GcHeavy.java,
# a few hundred collections a second): whole-process time with the GC overhead trigger on (its
# defaults),
# against the same program without the agent and against the agent with the trigger off, run in
# turn (A B C A B C ...), each ratio the median of the ratios of one round.
# Usage: bench/gc_overhead.sh [AGENT] [RUNS] [ROUNDS]
set -euo pipefail
agent=$(realpath "${1:-build/src/libtarnvik.so}")
runs=${2:-10}
rounds=${3:-5000}
java=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}/bin/java
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${java%/java}/javac" -d "$work" "$(dirname "$0")/java/GcHeavy.java"

source "$(dirname "$0")/timing.sh"

for gc in G1 Parallel; do
  base=("$java" "-XX:+Use${gc}GC" -Xmx64m)
  on=() without=() off=()
  for _ in $(seq "$runs"); do
    a=$(elapsed_us "${base[@]}" "-agentpath:$agent" -cp "$work" GcHeavy "$rounds")
    b=$(elapsed_us "${base[@]}" -cp "$work" GcHeavy "$rounds")
    c=$(elapsed_us "${base[@]}" "-agentpath:$agent=gcOverheadPercent=0" -cp "$work" GcHeavy "$rounds")
    on+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')")
    off+=("$(awk -v a="$a" -v c="$c" 'BEGIN { printf "%.4f", a / c }')")
    without+=("$b")
  done
  echo "$gc: without the agent, median ${without[*]:+$(printf '%s\n' "${without[@]}" | median)} us"
  echo "$gc: trigger on / no agent: $(printf '%s\n' "${on[@]}" | median)"
  echo "$gc: trigger on / agent with the trigger off: $(printf '%s\n' "${off[@]}" | median)"
done
