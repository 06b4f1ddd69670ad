#!/usr/bin/env bash
# The JVM's start-up time (java -version) with and without the agent: median of N runs each,
# alternating so that both see the same machine.
# Usage: bench/startup.sh [AGENT] [RUNS] [AGENT_OPTIONS]
set -euo pipefail
agent=${1:-build/src/libtarnvik.so}
runs=${2:-10}
options=${3:+=$3}
java=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}/bin/java

elapsed_ms() {
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null 2>&1
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

"$java" -version > /dev/null 2>&1  # warm the page cache
plain=() with=()
for _ in $(seq "$runs"); do
  plain+=("$(elapsed_ms "$java" -version)")
  with+=("$(elapsed_ms "$java" "-agentpath:$agent$options" -version)")
done
plain_median=$(printf '%s\n' "${plain[@]}" | median)
with_median=$(printf '%s\n' "${with[@]}" | median)
echo "java -version${options:+ (agent options $3)}, median of $runs: without agent ${plain_median} us, with agent ${with_median} us"
awk -v a="$with_median" -v b="$plain_median" 'BEGIN { printf "ratio with/without: %.3f\n", a / b }'

echo "shared object: $(stat -c %s "$agent") bytes"
