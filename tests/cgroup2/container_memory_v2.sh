#!/usr/bin/env bash
# The container-memory watch on a real cgroup v2, inside one boot of a small virtual machine
# (cgroup2-vm.sh): for each JDK, a JVM leaking direct buffers into a child of 300 MiB is ended
# before the kernel kills it, with the section; so is one whose memory.high (300 MiB) is below
# its memory.max; a healthy JVM is never ended; a child without a limit is one line.
# usage: container_memory_v2.sh VM_TOOL AGENT CLASSES JAVA_HOME...
# Exit status 125 (skipped) when the machine cannot run the virtual machine.
set -u
tool=$1 agent=$2 classes=$3
shift 3
if [ ! -x "$tool" ]; then
  echo "skipped: the virtual machine tool $tool is not here" >&2
  exit 125
fi
work=$(mktemp -d -p /var/tmp tarnvik-cgroup2.XXXXXX)
trap 'rm -rf "$work"' EXIT

cat > "$work/inside.sh" <<INSIDE
set -u
failures=0
fail() { echo "FAILED: \$*"; failures=\$((failures + 1)); }
# Every JVM at once, the checks after: under TCG a JVM starts in seconds, not milliseconds.
run() {   # name jdk home max high -- program args: the JVM in a fresh child cgroup
  local name=\$1-\$2 home=\$3 max=\$4 high=\$5; shift 5
  local cg=/sys/fs/cgroup/\$name
  mkdir "\$cg" && echo "\$max" > "\$cg/memory.max" && echo "\$high" > "\$cg/memory.high"
  sh -c "echo \\$\\$ > \$cg/cgroup.procs && exec \"\\\$@\"" sh "\$home/bin/java" -Xcheck:jni \
    "-agentpath:$agent=containerMemoryPercent=95" -Xmx128m -XX:MaxDirectMemorySize=2g \
    -XX:+UseSerialGC -cp "$classes" ContainerMemoryUse "\$@" > "$work/\$name.out" 2> "$work/\$name.err"
  echo \$? > "$work/\$name.status"
  grep -o 'oom_kill [0-9]*' "\$cg/memory.events" > "$work/\$name.oom"
  rmdir "\$cg"
}
check_ended() {   # name limit_mib
  local n=\$1
  [ "\$(cat $work/\$n.status)" = 137 ] || fail "\$n: status \$(cat $work/\$n.status), not 137"
  [ "\$(cat $work/\$n.oom)" = "oom_kill 0" ] || fail "\$n: the kernel killed it (\$(cat $work/\$n.oom))"
  grep -Eq "^Container memory event: the container uses 2[89][0-9] of its \$2 MiB \\([0-9.]+%\\) that cannot be reclaimed, more than containerMemoryPercent=95\\.\$" "$work/\$n.err" ||
    fail "\$n: no container memory event line"
  grep -q '^Memory outside the heap:\$' "$work/\$n.out" || fail "\$n: no section on the memory outside the heap"
  grep -q ", cgroup v2 /sys/fs/cgroup/\$n\$" "$work/\$n.out" || fail "\$n: the section names no cgroup v2"
  grep -q '^      Hint: Direct buffers hold the most memory outside the heap' "$work/\$n.out" || fail "\$n: no hint on direct buffers"
}
check_quiet() {   # name
  local n=\$1
  [ "\$(cat $work/\$n.status)" = 0 ] || fail "\$n: status \$(cat $work/\$n.status), not 0"
  [ ! -s "$work/\$n.err" ] || fail "\$n: standard error: \$(head -c 300 $work/\$n.err)"
}
jdk=0
for home in $*; do
  jdk=\$((jdk + 1))
  run leak \$jdk "\$home" 300M max direct 50 &
  run high \$jdk "\$home" 400M 300M direct 50 &
  run healthy \$jdk "\$home" 300M max healthy 100 &
  run unlimited \$jdk "\$home" max max healthy 10 &
done
wait
jdk=0
for home in $*; do
  jdk=\$((jdk + 1))
  check_ended leak-\$jdk 300
  check_ended high-\$jdk 300
  check_quiet healthy-\$jdk
  [ "\$(cat $work/unlimited-\$jdk.status)" = 0 ] || fail "unlimited-\$jdk: status not 0"
  grep -q "^WARNING: tarnvik does not watch the container's memory: its cgroup v2 /sys/fs/cgroup/unlimited-\$jdk has no memory limit; containerMemoryPercent=95 is off\$" \
    "$work/unlimited-\$jdk.err" || fail "unlimited-\$jdk: no line saying that nothing is watched"
done
for f in $work/*.err $work/*.out; do grep -H -m 3 "WARNING in native method" "\$f" && fail "JNI warning in \$f"; done
echo "cgroup v2 cases done, \$failures failed"
[ \$failures = 0 ]
INSIDE
"$tool" "$work/inside.sh" 2> "$work/console"
status=$?
grep -E '^(FAILED|cgroup v2 cases)' "$work/console" >&2
if [ $status = 125 ]; then
  echo "skipped: the virtual machine could not run here:" >&2
  grep cgroup2-vm "$work/console" >&2
fi
exit $status
