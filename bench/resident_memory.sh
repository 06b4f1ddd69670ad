#!/usr/bin/env bash
# The resident memory that the loaded agent (default options) adds to an idle JVM: VmRSS from
# /proc/<pid>/status once start-up has settled, with the agent less without it, per JDK,
# collector and maximum heap, median of RUNS runs each (alternating). With a second agent
# (an earlier build), its figure too. CHURN=MiB first allocates that much garbage and collects
# in full (System.gc()), which moves the reserve, before idling.
# Usage: bench/resident_memory.sh AGENT [EARLIER_AGENT] [RUNS]
#   JDKS="/usr/lib/jvm/java-17-openjdk-amd64 /usr/lib/jvm/temurin-25-jdk-amd64"
#   HEAPS="512m 2g 16g" COLLECTORS="G1 Parallel Serial Z" SETTLE=3 CHURN=0
set -euo pipefail
agent=$(realpath "$1")
earlier=${2:+$(realpath "$2")}
runs=${3:-3}
jdks=(${JDKS:-/usr/lib/jvm/java-17-openjdk-amd64 /usr/lib/jvm/temurin-25-jdk-amd64})
heaps=(${HEAPS:-512m 2g 16g})
collectors=(${COLLECTORS:-G1 Parallel Serial Z})
settle=${SETTLE:-3}
churn=${CHURN:-0}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${jdks[0]}/bin/javac" --release 11 -d "$work" "$(dirname "$0")/java/Churn.java"
source "$(dirname "$0")/timing.sh"

# VmRSS in kB of a JVM that idles after its start-up (and the churn), with the given options.
resident() {
  local java=$1 fifo="$work/fifo" pid line rss
  shift
  rm -f "$fifo"; mkfifo "$fifo"
  "$java" "$@" -cp "$work" Churn "$churn" $(((settle + 5) * 1000)) > "$fifo" &
  pid=$!
  read -r line < "$fifo"
  sleep "$settle"
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$rss"
}

mib() { awk -v d="$1" 'BEGIN { printf "%+.1f", d / 1024 }'; }

printf '%-10s %-9s %-5s %12s %12s %12s\n' JDK collector heap "none (MiB)" "earlier" "agent"
for jdk in "${jdks[@]}"; do
  version=$("$jdk/bin/java" -version 2>&1 | awk -F'"' '/version/ { print $2; exit }')
  for gc in "${collectors[@]}"; do
    for heap in "${heaps[@]}"; do
      none=() before=() after=()
      for _ in $(seq "$runs"); do
        options=("-XX:+Use${gc}GC" "-Xmx$heap")
        none+=("$(resident "$jdk/bin/java" "${options[@]}")")
        [[ -n "$earlier" ]] && before+=("$(resident "$jdk/bin/java" "${options[@]}" "-agentpath:$earlier")")
        after+=("$(resident "$jdk/bin/java" "${options[@]}" "-agentpath:$agent")")
      done
      n=$(printf '%s\n' "${none[@]}" | median)
      b=-; [[ -n "$earlier" ]] && b=$(mib $(($(printf '%s\n' "${before[@]}" | median | cut -d. -f1) - ${n%.*})))
      a=$(mib $(($(printf '%s\n' "${after[@]}" | median | cut -d. -f1) - ${n%.*})))
      printf '%-10s %-9s %-5s %12.1f %12s %12s\n' "$version" "$gc" "$heap" "$(awk -v n="$n" 'BEGIN { print n / 1024 }')" "$b" "$a"
    done
  done
done
