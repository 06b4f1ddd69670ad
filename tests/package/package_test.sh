#!/usr/bin/env bash
# Builds the .deb and the .tar.gz from the build tree, unpacks each into a scratch root and
# loads the agent from there into a real JVM, once with -agentpath and once with -agentlib.
# Usage: package_test.sh BUILD_DIR JAVA TEST_CLASSES
set -euo pipefail
build=$1 java=$2 classes=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$scratch/packages" > "$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/packages/*.deb)
tgz=$(ls "$scratch"/packages/*.tar.gz)

depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends =~ ^libc6(\ \(\>=\ [0-9.]+\))?$ ]] || fail "the .deb depends on: $depends"

dpkg-deb -x "$deb" "$scratch/deb-root"
mkdir "$scratch/tgz-root"
tar -xzf "$tgz" -C "$scratch/tgz-root" --strip-components=1

check_load() {
  local what=$1; shift
  local out err
  out=$("$@" -Xcheck:jni -Xmx32m -XX:+UseSerialGC -cp "$classes" CaughtExhaustions 1 0 2> "$scratch/err") ||
    { cat "$scratch/err"; fail "$what: the JVM failed"; }
  err=$(cat "$scratch/err")
  [[ $err == *"ResourceExhausted! (1/5)"* ]] || fail "$what: no threshold line in: $err"
  [[ $out == *"done"* ]] || fail "$what: the program did not finish"
  echo "ok: $what"
}

for root in "$scratch/deb-root/usr" "$scratch/tgz-root"; do
  [ -f "$root/lib/libtarnvik.so" ] || fail "no lib/libtarnvik.so under $root"
  [ -f "$root/share/doc/tarnvik/README.md" ] || fail "no share/doc/tarnvik/README.md under $root"
done
[ -f "$scratch/deb-root/usr/lib/libtarnvik.so" ] || fail "the .deb has no /usr/lib/libtarnvik.so"

root="$scratch/deb-root/usr"
check_load ".deb, -agentpath" "$java" "-agentpath:$root/lib/libtarnvik.so=count=5"
check_load ".deb, -agentlib" env LD_LIBRARY_PATH="$root/lib" "$java" "-agentlib:tarnvik=count=5"
root="$scratch/tgz-root"
check_load ".tar.gz, -agentpath" "$java" "-agentpath:$root/lib/libtarnvik.so=count=5"
check_load ".tar.gz, -agentlib" env LD_LIBRARY_PATH="$root/lib" "$java" "-agentlib:tarnvik=count=5"
