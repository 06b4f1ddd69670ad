#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (Debian's clang-19 and libfuzzer-19-dev) and runs
# each for a number of executions, 10 million unless given: tools/fuzz.sh [runs]
# The corpora grow under build-fuzz/corpus/, seeded from fuzz/corpus/; a crash is written to
# build-fuzz/artifacts/ and stops the script. Then the line coverage of the two fuzzed sources.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-10000000}"
tools/deps.sh clang-19 libfuzzer-19-dev
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz
mkdir -p build-fuzz/artifacts
declare -A fuzzed=([parms]=src/options.cpp [pathtemplate]=src/actions/heap_dump/path_template.cpp)
for name in parms pathtemplate; do
  mkdir -p "build-fuzz/corpus/$name"
  echo "== fuzz_$name: $runs runs"
  "build-fuzz/fuzz/fuzz_$name" -runs="$runs" -dict="fuzz/$name.dict" -print_final_stats=1 \
    -artifact_prefix=build-fuzz/artifacts/ "build-fuzz/corpus/$name" "fuzz/corpus/$name"
done

# Line coverage of the fuzzed sources reached by the corpora.
tools/deps.sh llvm-19
cmake --preset fuzz -B build-fuzz-coverage \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping" \
  > /dev/null
cmake --build build-fuzz-coverage --target fuzz_parms fuzz_pathtemplate > /dev/null
declare -A fuzzed=([parms]=src/options.cpp [pathtemplate]=src/actions/heap_dump/path_template.cpp)
for name in parms pathtemplate; do
  LLVM_PROFILE_FILE="build-fuzz-coverage/$name.profraw" "build-fuzz-coverage/fuzz/fuzz_$name" \
    -runs=0 "build-fuzz/corpus/$name" "fuzz/corpus/$name" > /dev/null 2>&1
  llvm-profdata-19 merge -o "build-fuzz-coverage/$name.profdata" "build-fuzz-coverage/$name.profraw"
  echo "== coverage of fuzz_$name"
  llvm-cov-19 report "build-fuzz-coverage/fuzz/fuzz_$name" \
    -instr-profile="build-fuzz-coverage/$name.profdata" "${fuzzed[$name]}"
done
