#!/usr/bin/env bash
# The container-memory watch (containerMemoryPercent=95) in a child memory cgroup of 300 MiB of
# this shell's own (cgroup v1; run as root):
#   cost   the watch thread's CPU time and wake-ups while a JVM holds a steady amount of direct
#          memory for SECONDS, at three levels of the limit; per hour, from /proc's schedstat and
#          voluntary context switches of the thread "tarnvik contain(er memory)";
#   leaks  of RUNS JVMs leaking direct buffers at each rate (MiB/s), how many the agent ended
#          (its line, no oom_kill) and how many the kernel killed (oom_kill in memory.oom_control).
# Usage: bench/container_memory.sh [AGENT] [RUNS] [SECONDS] [RATES...]
set -euo pipefail
agent=$(realpath "${1:-build/src/libtarnvik.so}")
runs=${2:-10}
seconds=${3:-30}
shift $(($# < 3 ? $# : 3))
rates=("${@:-100 1000}")
java=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}/bin/java
parent=/sys/fs/cgroup/memory$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' /proc/self/cgroup)
[ -w "$parent/memory.limit_in_bytes" ] || { echo "no writable cgroup v1 memory controller" >&2; exit 1; }
work=$(mktemp -d)
cg="$parent/tarnvik-bench-$$"
cleanup() { rmdir "$cg" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
"${java%/java}/javac" -d "$work" "$(dirname "$0")/../tests/jvm/java/ContainerMemoryUse.java"
mkdir "$cg"
echo $((300 * 1024 * 1024)) > "$cg/memory.limit_in_bytes"

in_cgroup() { sh -c "echo \$\$ > '$cg/cgroup.procs' && exec \"\$@\"" sh "$@"; }
jvm() {
  in_cgroup "$java" "-agentpath:$agent=containerMemoryPercent=95" -Xmx128m \
    -XX:MaxDirectMemorySize=2g -XX:+UseSerialGC -cp "$work" ContainerMemoryUse "$@"
}

echo "cost while healthy, ${seconds} s per level:"
for hold in 20 150 210; do
  jvm healthy "$hold" $((seconds + 5)) > "$work/out" 2>&1 &
  until grep -q holding "$work/out" 2>/dev/null; do sleep 0.1; done
  sleep 2
  pid=$(head -n 1 "$cg/cgroup.procs")
  tid=$(grep -l '^tarnvik contain' /proc/$pid/task/*/comm | head -1 | awk -F/ '{ print $5 }')
  read -r cpu0 _ < "/proc/$pid/task/$tid/schedstat"
  wake0=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$pid/task/$tid/status")
  ws=$(awk -v usage="$(cat "$cg/memory.usage_in_bytes")" '/^total_inactive_file/ { printf "%d", (usage - $2) / 1048576 }' "$cg/memory.stat")
  sleep "$seconds"
  read -r cpu1 _ < "/proc/$pid/task/$tid/schedstat"
  wake1=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$pid/task/$tid/status")
  wait || true
  awk -v d=$((cpu1 - cpu0)) -v w=$((wake1 - wake0)) -v s="$seconds" -v ws="$ws" -v hold="$hold" 'BEGIN {
    printf "  holding %3d MiB direct (working set %d of 300 MiB, %.0f%%): %.3f s CPU per hour, %.1f wake-ups per second, %.1f us CPU per wake-up\n",
      hold, ws, ws * 100 / 300, d / 1e9 * 3600 / s, w / s, (w ? d / w / 1000 : 0) }'
done

for rate in ${rates[@]}; do
  agent_ended=0 kernel_killed=0 other=0
  for _ in $(seq "$runs"); do
    before=$(awk '/^oom_kill / { print $2 }' "$cg/memory.oom_control")
    jvm direct "$rate" > "$work/out" 2> "$work/err" || true
    after=$(awk '/^oom_kill / { print $2 }' "$cg/memory.oom_control")
    if [ "$after" != "$before" ]; then
      kernel_killed=$((kernel_killed + 1))
    elif grep -q '^Container memory event' "$work/err"; then
      agent_ended=$((agent_ended + 1))
    else
      other=$((other + 1))
    fi
  done
  echo "direct buffers leaking at $rate MiB/s, $runs runs: ended by the agent $agent_ended, killed by the kernel $kernel_killed, other $other"
done
