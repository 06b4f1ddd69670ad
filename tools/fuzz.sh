#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (Debian's clang-19 and libfuzzer-19-dev) and runs
# each for a number of executions, 10 million unless given: tools/fuzz.sh [runs]
# The corpora grow under build-fuzz/corpus/, seeded from fuzz/corpus/; a crash is written to
# build-fuzz/artifacts/ and stops the script.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-10000000}"
tools/deps.sh clang-19 libfuzzer-19-dev
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz
mkdir -p build-fuzz/artifacts
for name in parms pathtemplate; do
  mkdir -p "build-fuzz/corpus/$name"
  echo "== fuzz_$name: $runs runs"
  "build-fuzz/fuzz/fuzz_$name" -runs="$runs" -dict="fuzz/$name.dict" -print_final_stats=1 \
    -artifact_prefix=build-fuzz/artifacts/ "build-fuzz/corpus/$name" "fuzz/corpus/$name"
done
