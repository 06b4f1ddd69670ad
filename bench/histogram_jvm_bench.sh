#!/usr/bin/env bash
# Measures the heap histogram's two ways of counting against the JVM's own GC.class_histogram,
# all three on the same live heap in one JVM: 1, 5 and 20 million objects (or the sizes given),
# on each collector and JDK chosen.
#
#   cmake --preset bench && cmake --build --preset bench
#   bench/histogram_jvm_bench.sh build-bench [objects...]
#
# In each JVM, in this order (see bench/java/HistogramBench.java):
#   live       the default: full collection + tagging + heap iteration, then the paced printing,
#              ROUNDS times (default 3);
#   jvm        GC.class_histogram in process through the DiagnosticCommand bean (its own full
#              collection included), ROUNDS times;
#   channel    the default when the JVM's channel serves: GC.class_histogram through the agent's
#              in-process channel, and the reading of its rows into the table, then the paced
#              printing, ROUNDS times;
#   reachable  heapHistogramWalk=reachable: tagging + FollowReferences walk, then the printing,
#              REACHABLE_ROUNDS times (default 1), the marks cleared after each. Last, because
#              the tag map that it grows is never given back.
# Times are the minimum over the rounds: other load on the machine only ever slows them. Native
# memory is that of the first round, VmHWM during a step over VmRSS before it, on a heap touched
# in full beforehand (-XX:+AlwaysPreTouch): for the live count apart for the collection (the
# collector's own) and for tagging + iteration. The ratios are to GC.class_histogram; the live
# time is without the printing, which pauses 1 ms per line.
# JDKS (JAVA_HOMEs, default JDK 17 and Temurin 25) and GCS (default "G1 Parallel Z") pick the
# JVMs; JVM_FLAGS adds flags to each, e.g. -XX:ActiveProcessorCount=2 for the CPUs of a small
# container (the JVM's own histogram inspects the heap with one thread per CPU, the JVMTI
# iteration with one); VERBOSE=1 shows every figure of every run.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [objects...]}
shift
sizes=("$@")
if [ ${#sizes[@]} -eq 0 ]; then
  sizes=(1000000 5000000 20000000)
fi
rounds=${ROUNDS:-3}
reachable_rounds=${REACHABLE_ROUNDS:-1}
read -r -a jdks <<< "${JDKS:-/usr/lib/jvm/java-17-openjdk-amd64 /usr/lib/jvm/temurin-25-jdk-amd64}"
read -r -a gcs <<< "${GCS:-G1 Parallel Z}"
read -r -a jvm_flags <<< "${JVM_FLAGS:-}"
agent="$build/bench/libtarnvik_histogram_bench_agent.so"
classes="$build/bench/classes"
[ -f "$agent" ] || { echo "no $agent: configure with -DTARNVIK_BUILD_BENCH=ON and build" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # java home, collector, objects, output file
  local heap_mb=$(( 1024 + $3 / 10000 ))
  "$1/bin/java" "-agentpath:$agent=table=$work/table" "-XX:+Use$2GC" "-Xms${heap_mb}m" \
    "-Xmx${heap_mb}m" -XX:+AlwaysPreTouch "${jvm_flags[@]}" -cp "$classes" HistogramBench "$3" "$rounds" \
    "$reachable_rounds" > "$4"
  grep -q '^live_check ' "$4" || { echo "run of $3 objects failed" >&2; cat "$4" >&2; exit 1; }
  if [ -n "${VERBOSE:-}" ]; then
    cat "$4" >&2
  fi
}

printf '| JDK | GC | objects | live ms: collection + tagging + iteration (passes) | printing ms | reachable ms: tagging + walk | GC.class_histogram ms | live ÷ GC.class_histogram | reachable ÷ GC.class_histogram | native MiB: live (collection + count) / reachable / GC.class_histogram | live MiB per million objects | channel ms: command + reading | channel ÷ GC.class_histogram | channel native MiB |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n'
for jdk in "${jdks[@]}"; do
  version=$("$jdk/bin/java" -version 2>&1 | sed -n 's/.*version "\([0-9]*\).*/\1/p' | head -1)
  for gc in "${gcs[@]}"; do
    for objects in "${sizes[@]}"; do
      file="$work/$version-$gc-$objects"
      run "$jdk" "$gc" "$objects" "$file"
      awk -v jdk="$version" -v gc="$gc" -v objects="$objects" '
        function least(a, n,   i, m) { m = a[1]; for (i = 2; i <= n; i++) if (a[i] < m) m = a[i]; return m }
        function mib(before, hwm) { return (hwm - before) / 1024 }
        $1 == "live" {
          n++; live[n] = $2 + $3 + $4; collection[n] = $2; tagging[n] = $3; iteration[n] = $4
          passes[n] = $5; printing[n] = $6
        }
        $1 == "reachable" { r++; reach[r] = $2 + $3; rtag[r] = $2; rwalk[r] = $3 }
        $1 == "channel" { c++; chan[c] = $2 + $3; ccmd[c] = $2; cread[c] = $3 }
        $1 == "channel_memory_kb" && !seen_chan++ { chan_mib = $2 / 1024 }
        $1 == "jvm_histogram_ms" { for (i = 2; i <= NF; i++) jvm[++nj] = $i }
        $1 == "live_memory_kb" && !seen_live++ { coll_mib = $2 / 1024; count_mib = $3 / 1024 }
        $1 == "reachable_memory_kb" && !seen_reach++ { reach_mib = $2 / 1024 }
        $1 == "jvm_memory_kb" { jvm_mib = mib($2, $4) }
        END {
          best = 1; for (i = 2; i <= n; i++) if (live[i] < live[best]) best = i
          rbest = 1; for (i = 2; i <= r; i++) if (reach[i] < reach[rbest]) rbest = i
          j = least(jvm, nj)
          cbest = 1; for (i = 2; i <= c; i++) if (chan[i] < chan[cbest]) cbest = i
          live_mib = coll_mib + count_mib
          printf "| %s | %s | %gM | %.0f (%.0f + %.1f + %.0f, %d) | %.0f | %.0f (%.1f + %.0f) | %.0f | %.1f | %.0f | %.1f (%.1f + %.1f) / %.0f / %.1f | %.2f | %.0f (%.0f + %.1f) | %.2f | %.1f |\n",
            jdk, gc, objects / 1000000, live[best], collection[best], tagging[best], iteration[best],
            passes[best], least(printing, n), reach[rbest], rtag[rbest], rwalk[rbest], j,
            live[best] / j, reach[rbest] / j, live_mib, coll_mib, count_mib, reach_mib, jvm_mib,
            live_mib / (objects / 1000000), chan[cbest], ccmd[cbest], cread[cbest],
            chan[cbest] / j, chan_mib
        }' "$file"
    done
  done
done
