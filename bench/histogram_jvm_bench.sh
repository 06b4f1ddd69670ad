#!/usr/bin/env bash
# Times the heap histogram on real live heaps of 1, 5 and 20 million objects (or the sizes
# given) and compares it with the floor of the method, a FollowReferences walk whose callback
# only sets the mark, and with the JVM's own GC.class_histogram.
#
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVIK_BUILD_BENCH=ON
#   cmake --build build-bench
#   bench/histogram_jvm_bench.sh build-bench [objects...]
#
# Each size runs RUNS times (default 3) in each of two orders: with the histogram as the first
# walk of the process, as in the product, and with the floor first. The first walk pays for the
# tag map growing and for fresh native memory, and its memory (VmHWM over VmRSS before it) is
# measured. Then, on the same heap, the floor and the histogram alternate ROUNDS times (default
# 5), each from cleared tags; last the JVM's own histogram runs in process (DiagnosticCommand
# bean) and through the jcmd tool. Times are minimums over all runs (medians after the slash):
# the walks are bound by memory latency and other load on the machine only ever slows them.
# JAVA_HOME picks the JDK (default JDK 17); VERBOSE=1 shows every figure of every run.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [objects...]}
shift
sizes=("$@")
if [ ${#sizes[@]} -eq 0 ]; then
  sizes=(1000000 5000000 20000000)
fi
rounds=${ROUNDS:-5}
runs=${RUNS:-3}
java_home=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}
agent="$build/bench/libtarnvik_histogram_bench_agent.so"
classes="$build/bench/classes"
[ -f "$agent" ] || { echo "no $agent: configure with -DTARNVIK_BUILD_BENCH=ON and build" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # objects, agent options, output file
  local heap_mb=$(( 1024 + $1 / 10000 ))
  "$java_home/bin/java" "-agentpath:$agent=$2" "-Xms${heap_mb}m" "-Xmx${heap_mb}m" \
    -XX:+AlwaysPreTouch -cp "$classes" HistogramBench "$1" "$rounds" > "$3"
  grep -q '^live_check ' "$3" || { echo "run of $1 objects failed" >&2; cat "$3" >&2; exit 1; }
  if [ -n "${VERBOSE:-}" ]; then
    cat "$3" >&2
  fi
}

printf '| objects | histogram ms (tagging + walk + printing) | floor ms | histogram / floor | first histogram ms | first floor ms | first histogram / first floor | GC.class_histogram ms | jcmd ms | first histogram / GC.class_histogram | native memory of the first walk MB | MB per million objects |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|---|\n'
for objects in "${sizes[@]}"; do
  files=()
  for run_number in $(seq "$runs"); do
    run "$objects" "table=$work/table" "$work/$objects-histogram-$run_number"
    run "$objects" "table=$work/table,first=floor" "$work/$objects-floor-$run_number"
    files+=("$work/$objects-histogram-$run_number" "$work/$objects-floor-$run_number")
  done
  awk -v objects="$objects" '
    function sort(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
    }
    function median(a, n) { sort(a, n); return n % 2 ? a[(n+1)/2] : (a[n/2] + a[n/2+1]) / 2 }
    function least(a, n) { sort(a, n); return a[1] }
    $1 == "first_histogram" {
      total = $2 + $3 + $4
      first_h[++nfh] = total
    }
    $1 == "first_floor" { first_f[++nff] = $2 }
    $1 == "memory_kb" && FILENAME ~ /-histogram-/ { memory[++nm] = ($4 - $2) / 1024 }
    $1 == "round" {
      n++; floor[n] = $2; tagging[n] = $3; walk[n] = $4; printing[n] = $5; hist[n] = $3 + $4 + $5
      ratio[n] = hist[n] / floor[n]
    }
    $1 == "jvm_histogram_ms" { for (i = 2; i <= NF; i++) jvm[++nj] = $i }
    $1 == "jcmd_ms" { for (i = 2; i <= NF; i++) tool[++nt] = $i }
    END {
      h = least(hist, n); hm = median(hist, n); f = least(floor, n); fm = median(floor, n)
      split("", c); for (i = 1; i <= n; i++) c[i] = tagging[i]; tg = least(c, n)
      for (i = 1; i <= n; i++) c[i] = walk[i]; wk = least(c, n)
      for (i = 1; i <= n; i++) c[i] = printing[i]; pr = least(c, n)
      rm = median(ratio, n)
      fh = least(first_h, nfh); ff = least(first_f, nff)
      j = least(jvm, nj); jm = median(jvm, nj); t = least(tool, nt)
      mem = median(memory, nm)
      printf "| %gM | %.0f (%.1f + %.0f + %.0f) / %.0f | %.0f / %.0f | %.3f / %.3f | %.0f | %.0f | %.2f | %.0f / %.0f | %.0f | %.0f | %.0f | %.1f |\n",
        objects / 1000000, h, tg, wk, pr, hm, f, fm, h / f, rm, fh, ff, fh / ff, j, jm, t,
        fh / j, mem, mem / (objects / 1000000)
    }' "${files[@]}"
done
