#!/usr/bin/env bash
# What the heap reserve costs: the Java heap that the loaded agent (default options) holds in an
# idle JVM, per collector and heap size, read from the JVM's own class histogram: the bytes of
# byte[] with the agent less those without it.
# Usage: bench/heap_reserve.sh [AGENT] [HEAP SIZES...]
set -euo pipefail
agent=$(realpath "${1:-build/src/libtarnvik.so}")
shift || true
heaps=("${@:-64m 2g 16g}")
read -r -a heaps <<< "${heaps[*]}"
java_home=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$java_home/bin/javac" -d "$work" "$(dirname "$0")/java/Idle.java"

# Bytes of byte[] in the live heap of an idle JVM started with the given options.
byte_arrays() {
  local fifo="$work/fifo" pid line bytes
  rm -f "$fifo"; mkfifo "$fifo"
  "$java_home/bin/java" "$@" -cp "$work" Idle 20000 > "$fifo" &
  pid=$!
  read -r line < "$fifo"
  bytes=$("$java_home/bin/jcmd" "$pid" GC.class_histogram | awk '$4 == "[B" { print $3 }')
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$bytes"
}

printf '%-9s %-6s %14s\n' collector heap "reserve (MiB)"
for gc in G1 Parallel Serial Z; do
  for heap in "${heaps[@]}"; do
    plain=$(byte_arrays "-XX:+Use${gc}GC" "-Xmx$heap")
    with=$(byte_arrays "-XX:+Use${gc}GC" "-Xmx$heap" "-agentpath:$agent")
    awk -v g="$gc" -v h="$heap" -v d="$((with - plain))" \
      'BEGIN { printf "%-9s %-6s %14.1f\n", g, h, d / 1048576 }'
  done
done
