#!/usr/bin/env bash
# What the loaded agent costs while nothing goes wrong: the resident memory it adds to an idle
# JVM (median of N runs each, alternating), and the resident pages of its own mapping.
# Usage: bench/idle_cost.sh [AGENT] [RUNS] [AGENT_OPTIONS]
set -euo pipefail
agent=$(realpath "${1:-build/src/libtarnvik.so}")
runs=${2:-10}
options=${3:+=$3}
java=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}/bin/java
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${java%/java}/javac" -d "$work" "$(dirname "$0")/java/Idle.java"

# Prints "VmRSS_kB agent_mapping_Rss_kB" of an idle JVM started with the given options.
measure() {
  local fifo="$work/fifo" pid line rss mapped
  rm -f "$fifo"; mkfifo "$fifo"
  "$java" -XX:+UseSerialGC -Xmx64m -Xshare:auto "$@" -cp "$work" Idle 3000 > "$fifo" &
  pid=$!
  read -r line < "$fifo"
  sleep 0.5
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
  mapped=$(awk -v so="$agent" '
    /^[0-9a-f]+-[0-9a-f]+ / { inside = ($NF == so) }
    inside && /^Rss:/ { total += $2 }
    END { print total + 0 }' "/proc/$pid/smaps")
  wait "$pid"
  echo "$rss $mapped"
}
source "$(dirname "$0")/timing.sh"

plain=() with=() mapped=()
for _ in $(seq "$runs"); do
  read -r rss _ < <(measure)
  plain+=("$rss")
  read -r rss so < <(measure "-agentpath:$agent$options")
  with+=("$rss")
  mapped+=("$so")
done
p=$(printf '%s\n' "${plain[@]}" | median)
w=$(printf '%s\n' "${with[@]}" | median)
m=$(printf '%s\n' "${mapped[@]}" | median)
echo "idle JVM VmRSS${options:+ (agent options $3)}, median of $runs: without agent ${p} kB, with agent ${w} kB, difference $((${w%.*} - ${p%.*})) kB"
echo "resident pages of the agent's own mapping: ${m} kB"
