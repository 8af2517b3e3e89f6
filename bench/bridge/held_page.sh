# Sourced by the bridge benchmarks: dovra-test ($program) held on its placeholder page on the
# display $display, with folders under $work and every proxy variable pointing at a closed port,
# so that nothing leaves the machine.
#
#   start_held_page SCRIPT    starts it with SCRIPT run in the page; sets `child`
#   wait_held_page SECONDS    waits for the script's result and sets `result` to its text (the
#                             quotes of a string dropped); fails with the program's stderr when
#                             none came
#   stop_held_page            ends the program and the display and removes $work (an EXIT trap)
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/xvfb.sh"
child=""
xvfb=""
start_held_page() {
  local proxy=http://127.0.0.1:9
  mkdir -p "$work"/{home,config,data,cache}
  setsid env -u all_proxy -u ALL_PROXY DISPLAY="$display" HOME="$work/home" \
    XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    http_proxy=$proxy https_proxy=$proxy HTTP_PROXY=$proxy HTTPS_PROXY=$proxy \
    DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 \
    DOVRA_TEST_HOLD_NAVIGATION=1 DOVRA_TEST_SCRIPT="$1" \
    "$program" >"$work/out" 2>"$work/err" &
  child=$!
}

wait_held_page() {
  local line
  for _ in $(seq 1 $(($1 * 10))); do
    grep -q '^DOVRA_TEST_RESULT ' "$work/out" && break
    kill -0 "$child" 2>/dev/null || break
    sleep 0.1
  done
  line=$(grep -m1 '^DOVRA_TEST_RESULT ' "$work/out" || true)
  if [ -z "$line" ]; then
    echo "no result from dovra-test" >&2
    tail -20 "$work/err" >&2
    return 1
  fi
  result=${line#DOVRA_TEST_RESULT }
  case "$result" in
    \"*) result=${result#\"}; result=${result%\"} ;;
    *) echo "$result" >&2; return 1 ;;
  esac
}

stop_held_page() {
  [ -n "$child" ] && kill -- "-$child" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
