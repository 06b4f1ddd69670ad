#!/usr/bin/env bash
# Runs LeakyService with the agent attached and says how the JVM ended.
# Usage: run-example.sh JAVA AGENT CLASSES
set -u
java=$1 agent=$2 classes=$3
options="count=2,time=30,printHeapHistogram=1,heapHistogramMaxEntries=8"
dump="$classes/thread-dump.txt"

echo "Running: java -Xmx64m -agentpath:$agent=$options -cp $classes LeakyService"
echo

# The JVM answers SIGQUIT with a long thread dump on standard output; it is saved to a file so
# that the agent's own lines stay readable.
hide_thread_dump() {
  local state=0 line
  while IFS= read -r line; do
    if [ "$state" -eq 0 ] && [[ $line == "Full thread dump"* ]]; then
      state=1
      echo "[the JVM answered SIGQUIT with its thread dump, saved in $dump]"
    fi
    if [ "$state" -eq 2 ] && [[ $line != [[:space:]]* ]]; then
      state=0
    fi
    if [ "$state" -eq 0 ]; then
      printf '%s\n' "$line"
    else
      printf '%s\n' "$line" >> "$dump"
      if [ "$line" = "Heap" ]; then state=2; fi
    fi
  done
}

: > "$dump"
# Both streams share one pipe, so their lines stay in the order the JVM wrote them.
"$java" -Xmx64m -XX:+UseSerialGC "-agentpath:$agent=$options" -cp "$classes" LeakyService 2>&1 |
  hide_thread_dump
status=${PIPESTATUS[0]}
echo
if [ "$status" -eq 137 ]; then
  echo "The JVM was ended by SIGKILL (exit status 137), as tarnvik intends."
  exit 0
fi
echo "Unexpected: the JVM ended with status $status." >&2
exit 1
