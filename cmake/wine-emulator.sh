#!/usr/bin/env bash
# Runs a cross-built Windows executable under wine: wine-emulator.sh <wine> <program.exe> [args].
# Listing a test executable's tests happens while the build runs, often two at a time; wine now
# and then ends a process at start, exit code 1 and not a line printed, while its server starts
# or stops. A listing is only a read, so it is tried again (three times at most). Every other run
# is wine's as it is: a test's failure stays its own.
wine=$1
shift
case " $* " in
*" --gtest_list_tests "*)
  for attempt in 1 2 3; do
    out=$("$wine" "$@")
    status=$?
    if [ $status = 0 ]; then
      printf '%s\n' "$out"
      exit 0
    fi
    # Output means the program ran: its failure is real.
    if [ -n "$out" ]; then
      printf '%s\n' "$out"
      exit $status
    fi
    sleep "$attempt"
  done
  exit $status
  ;;
esac
exec "$wine" "$@"
