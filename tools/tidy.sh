#!/usr/bin/env bash
# Runs clang-tidy (19, from Debian's clang-tidy-19) over the agent's sources with .clang-tidy.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh clang-tidy-19
cmake --preset default -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > /dev/null
# libstdc++ 12 calls the deprecated get_temporary_buffer inside std::stable_sort.
run-clang-tidy-19 -quiet -p build -extra-arg=-Wno-deprecated-declarations "$PWD/src/"
