#!/usr/bin/env bash
# The JVM's start-up time (java -version) with and without the agent: median of N runs each,
# alternating so that both see the same machine.
# Usage: bench/startup.sh [AGENT] [RUNS] [AGENT_OPTIONS]
# JVM_FLAGS (say -XX:+UseSerialGC) go to both JVMs; LAUNCH (say "taskset -c 0", one CPU) comes
# before both commands. The ratio is the median of the ratios of each pair.
set -euo pipefail
agent=${1:-build/src/libtarnvik.so}
runs=${2:-10}
options=${3:+=$3}
java=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}/bin/java
read -r -a jvm_flags <<< "${JVM_FLAGS:-}"
read -r -a launch <<< "${LAUNCH:-}"

source "$(dirname "$0")/timing.sh"

"$java" -version > /dev/null 2>&1  # warm the page cache
plain=() with=() ratios=()
for _ in $(seq "$runs"); do
  b=$(elapsed_us "${launch[@]}" "$java" "${jvm_flags[@]}" -version)
  a=$(elapsed_us "${launch[@]}" "$java" "${jvm_flags[@]}" "-agentpath:$agent$options" -version)
  plain+=("$b") with+=("$a")
  ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')")
done
plain_median=$(printf '%s\n' "${plain[@]}" | median)
with_median=$(printf '%s\n' "${with[@]}" | median)
echo "java -version${options:+ (agent options $3)}, median of $runs: without agent ${plain_median} us, with agent ${with_median} us"
echo "ratio with/without, median of the pairs: $(printf '%s\n' "${ratios[@]}" | median)"

echo "shared object: $(stat -c %s "$agent") bytes"
