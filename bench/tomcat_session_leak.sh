#!/usr/bin/env bash
# Debian's Tomcat 10 under a session leak, with the agent: how each run ends. Starts Tomcat with
# a servlet whose every request opens a session that keeps 64 KiB, sends requests without cookies
# from a few client threads, and waits until the JVM exits or LIMIT seconds pass. Prints one row
# a run: the run, Tomcat's exit status, the seconds it ran, the requests answered, and what the
# agent wrote that ended it (thread-death: an OutOfMemoryError ended a thread nobody replaced;
# threshold: the count was crossed; gc-overhead; stood-in: lines of pool threads replaced).
# Needs tomcat10 (apt-get install tomcat10).
# Usage: bench/tomcat_session_leak.sh LIBTARNVIK JAVA_HOME [RUNS] [OPTIONS] [HEAP] [GC] [LIMIT]
set -euo pipefail
agent=$(realpath "$1")
java_home=$2
runs=${3:-10}
options=${4:-count=2,time=30}
heap=${5:-128m}
gc=${6:-G1}
limit=${7:-180}
here=$(cd "$(dirname "$0")" && pwd)
catalina_home=/usr/share/tomcat10
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
mkdir -p "$work/classes" "$work/app/WEB-INF/classes"
"$java_home/bin/javac" -cp "$catalina_home/lib/servlet-api.jar" -d "$work/app/WEB-INF/classes" \
  "$here/java/SessionLeakServlet.java"
"$java_home/bin/javac" -d "$work/classes" "$here/java/SessionClient.java"
cat > "$work/app/WEB-INF/web.xml" <<'XML'
<web-app xmlns="https://jakarta.ee/xml/ns/jakartaee" version="5.0">
  <servlet><servlet-name>leak</servlet-name><servlet-class>SessionLeakServlet</servlet-class></servlet>
  <servlet-mapping><servlet-name>leak</servlet-name><url-pattern>/leak</url-pattern></servlet-mapping>
</web-app>
XML

one() {
  local run=$1 port=$((18080 + $1)) base="$work/base-$1"
  mkdir -p "$base/conf" "$base/logs" "$base/webapps" "$base/work" "$base/temp"
  cp -r /var/lib/tomcat10/conf/. "$base/conf/"
  sed -i "s/port=\"8080\"/port=\"$port\"/; s/port=\"8005\"/port=\"-1\"/" "$base/conf/server.xml"
  cp -r "$work/app" "$base/webapps/ROOT"
  local start end status=0
  start=$(date +%s%N)
  (
    cd "$base"
    exec timeout -s KILL "$limit" "$java_home/bin/java" "-Xmx$heap" "-XX:+Use${gc}GC" \
      "-agentpath:$agent=$options" -Dcatalina.home="$catalina_home" -Dcatalina.base="$base" \
      -Djava.io.tmpdir="$base/temp" \
      -cp "$catalina_home/bin/bootstrap.jar:$catalina_home/bin/tomcat-juli.jar" \
      org.apache.catalina.startup.Bootstrap start > "$base/out.txt" 2> "$base/err.txt"
  ) &
  local tomcat=$!
  for _ in $(seq 1 100); do
    grep -q 'Server startup' "$base/err.txt" 2>/dev/null && break
    sleep 0.2
  done
  local answered
  answered=$("$java_home/bin/java" -cp "$work/classes" SessionClient "http://127.0.0.1:$port/leak" 4 20 |
    cut -d' ' -f1) || answered=?
  wait "$tomcat" || status=$?
  end=$(date +%s%N)
  local what=none
  if grep -q ' took its place$' "$base/err.txt"; then what=stood-in+; fi
  if grep -q '^Thread ".*" ended by an OutOfMemoryError (' "$base/err.txt"; then
    what=${what%none}thread-death:$(grep -o '^Thread "[^"]*"' "$base/err.txt" | head -1 | cut -d'"' -f2)
  elif grep -q '^GC overhead event' "$base/err.txt"; then what=${what%none}gc-overhead
  elif grep -q 'tarnvik killing current process' "$base/err.txt"; then what=${what%none}threshold
  fi
  echo "$run $status $(((end - start) / 1000000000)) $answered $what"
}
for run in $(seq 1 "$runs"); do one "$run" & done | sort -n
wait
