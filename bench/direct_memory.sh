#!/usr/bin/env bash
# What the direct memory watch costs a healthy program that throws many ordinary exceptions in
# hot compiled code (bench/java/ExceptionHeavy.java): the agent with the watch (the default)
# against the agent with countDirectMemory=0, and against no agent, run in turn (A B C A B C ...).
# Two figures per pair: the whole process's wall time, and the least CPU time of the main
# thread over batches after warm-up, which a busy machine moves less. Each ratio is the median
# of the ratios of one round.
# Usage: bench/direct_memory.sh [AGENT] [RUNS] [ROUNDS] [BATCHES]
set -euo pipefail
agent=$(realpath "${1:-build/src/libtarnvik.so}")
runs=${2:-10}
rounds=${3:-4000}
batches=${4:-8}
java=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}/bin/java
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${java%/java}/javac" -d "$work" "$(dirname "$0")/java/ExceptionHeavy.java"

source "$(dirname "$0")/timing.sh"

watch="-agentpath:$agent"
off="-agentpath:$agent=countDirectMemory=0"
wall_off=() wall_none=() cpu_off=() cpu_none=()
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }
steady() { "$java" "$@" -cp "$work" ExceptionHeavy "$(((rounds + 3) / 4))" "$batches" | cut -d' ' -f1; }
for _ in $(seq "$runs"); do
  a=$(elapsed_us "$java" "$watch" -cp "$work" ExceptionHeavy "$rounds")
  b=$(elapsed_us "$java" "$off" -cp "$work" ExceptionHeavy "$rounds")
  c=$(elapsed_us "$java" -cp "$work" ExceptionHeavy "$rounds")
  wall_off+=("$(ratio "$a" "$b")") wall_none+=("$(ratio "$a" "$c")")
  a=$(steady "$watch") b=$(steady "$off") c=$(steady)
  cpu_off+=("$(ratio "$a" "$b")") cpu_none+=("$(ratio "$a" "$c")")
done
echo "wall, watch / countDirectMemory=0: $(printf '%s\n' "${wall_off[@]}" | median)"
echo "wall, watch / no agent: $(printf '%s\n' "${wall_none[@]}" | median)"
echo "main thread CPU per batch, watch / countDirectMemory=0: $(printf '%s\n' "${cpu_off[@]}" | median)"
echo "main thread CPU per batch, watch / no agent: $(printf '%s\n' "${cpu_none[@]}" | median)"
