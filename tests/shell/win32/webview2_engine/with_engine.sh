#!/usr/bin/env bash
# Runs a command with the stand-in's engine listening: DOVRA_WV2_ENGINE=127.0.0.1:PORT names it
# for the tests, which attach each program they start (main.js). The engine and every Chromium it
# started end with the command. Without node or Chromium the command runs without the variable
# and the engine's tests skip themselves.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
chromium=${DOVRA_CHROMIUM:-/usr/lib/chromium/chromium}
if ! command -v node >/dev/null || [ ! -x "$chromium" ]; then
  exec "$@"
fi
port_file=$(mktemp)
# The engine's standard input is this script's pipe: when the script ends, so does the engine.
exec {to_engine}> >(node "$here/main.js" >"$port_file")
engine=$!
for _ in $(seq 100); do
  [ -s "$port_file" ] && break
  sleep 0.05
done
port=$(head -n1 "$port_file")
rm -f "$port_file"
status=0
if [ -n "$port" ]; then
  DOVRA_WV2_ENGINE=127.0.0.1:$port "$@" || status=$?
else
  echo "with_engine.sh: the engine did not start" >&2
  "$@" || status=$?
fi
exec {to_engine}>&-
kill "$engine" 2>/dev/null
wait "$engine" 2>/dev/null
exit $status
