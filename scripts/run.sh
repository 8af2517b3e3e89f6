#!/usr/bin/env bash
# Installs what is missing, builds the program and opens the Dovra window.
# Without a display it runs under a private Xvfb and writes a screenshot to dovra-window.png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target dovra
if [ -n "${DISPLAY:-}" ]; then
  exec build/src/dovra "$@"
fi
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
build/src/dovra "$@" &
app=$!
sleep "${DOVRA_SCREENSHOT_DELAY:-3}"
import -window root dovra-window.png
echo "screenshot: $PWD/dovra-window.png"
kill "$app" 2>/dev/null || true
wait "$app" 2>/dev/null || true
