#!/usr/bin/env bash
# The Linux package as a user gets it. Builds the program as a packager does (Release, no tests,
# no benchmarks), makes the .deb with CPack, installs it with apt, starts the installed `dovra`
# from PATH under a private Xvfb and checks its window (title, size), that its web process mapped
# the installed extension, and its exit status 0 after a window manager's close; then removes the
# package and checks that nothing it installed is left. Run as root (apt, and a private network
# namespace); CI runs it after the test suite.
#
#   tests/packaging/installed_package_test.sh [BUILD_DIR, default build-pkg]
#
# The program runs in a private network namespace where dovra.app is a listener on 127.0.0.1 that
# accepts and never answers (scripts/held-network.sh): its navigation to the web application stays
# in flight and nothing leaves the machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build-pkg}
[ "$(id -u)" -eq 0 ] || { echo "run as root (apt and a private network namespace)" >&2; exit 2; }
if dpkg-query -W -f='${db:Status-Status}' dovra 2>/dev/null | grep -q installed; then
  echo "a dovra package is installed already; remove it first" >&2
  exit 2
fi
scripts/setup.sh

work=$(mktemp -d /tmp/dovra-package-test.XXXXXX)
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  if dpkg-query -W -f='${db:Status-Status}' dovra 2>/dev/null | grep -q installed; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq dovra >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package test: $*" >&2; exit 1; }

# ---- the package ----
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DDOVRA_BENCH=OFF \
  -DDOVRA_WERROR=ON >/dev/null
cmake --build "$build" -j2
rm -f "$build"/dovra_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/dovra_*_amd64.deb)
echo "package: $(basename "$deb") $(du -k "$deb" | cut -f1) KiB"

# The window check, built against the e2e tests' X helpers.
g++ -std=c++23 -O1 -I"$root" tests/packaging/installed_window.cpp tests/e2e/x_display.cpp \
  tests/e2e/harness.cpp -lX11 -o "$work/installed_window"

# ---- install ----
started=$(date +%s%N)
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$deb" >/dev/null
echo "installed in $(( ($(date +%s%N) - started) / 1000000 )) ms"
dpkg -L dovra | sort > "$work/files"
program=$(command -v dovra) || fail "dovra is not on PATH after the install"
[ "$program" = /usr/bin/dovra ] || fail "dovra on PATH is $program"
extension=$(grep -E '/dovra/.*\.so$' "$work/files" | head -n 1)
[ -n "$extension" ] || fail "the package holds no extension library"
echo "extension: $extension"

# ---- the installed program in a window ----
source scripts/lib/xvfb.sh
start_private_xvfb
mkdir -p "$work"/{home,config,data,cache}

cat > "$work/inner.sh" <<'INNER'
set -euo pipefail
work=$1 display=$2 extension=$3
cd "$work/home"
env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
  DISPLAY="$display" HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
  XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 \
  dovra >"$work/out" 2>"$work/err" &
program=$!
DISPLAY="$display" "$work/installed_window" "$program" "$extension" > "$work/window" || true
closed=$(date +%s%N)
status=0
wait "$program" || status=$?
echo "$(cat "$work/window") close_ms=$(( ($(date +%s%N) - closed) / 1000000 )) status=$status held=$(wc -l < "$work/accepted")"
INNER

report=$(unshare -mn scripts/held-network.sh "$work/accepted" \
  bash "$work/inner.sh" "$work" "$display" "$extension")
echo "window: $report"
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$report"; }
[ "$(field title)" = Dovra ] || fail "window title '$(field title)', expected Dovra"
[ "$(field width)x$(field height)" = 1200x800 ] ||
  fail "window size $(field width)x$(field height), expected 1200x800"
[ "$(field extension_mapped)" = yes ] || fail "no web process mapped $extension"
[ "$(field status)" = 0 ] || { tail -20 "$work/err" >&2; fail "exit status $(field status)"; }
[ "$(field held)" -ge 1 ] || fail "the program's navigation never reached the listener"

# ---- remove ----
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq dovra >/dev/null
left=()
while IFS= read -r path; do
  [ -e "$path" ] || continue
  # Folders the system shares (/usr, /usr/share/icons/hicolor/...) stay; the package's own go.
  if [ -d "$path" ] && ! dpkg -S "$path" >/dev/null 2>&1 && [ -z "$(ls -A "$path")" ]; then
    left+=("$path")
  elif [ ! -d "$path" ]; then
    left+=("$path")
  fi
done < "$work/files"
[ ${#left[@]} -eq 0 ] || fail "left after removal: ${left[*]}"
echo "removed: no file of the package is left ($(grep -c . "$work/files") paths checked)"
echo "package test passed"
