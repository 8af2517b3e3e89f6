#!/usr/bin/env bash
# The installer kind marker of a Windows program: rewritten on the build machine by
# scripts/set-installer-kind.sh, read back by the program itself under wine.
#   installer_kind_windows.sh PROBE.exe SOURCE_DIR WINE
set -euo pipefail
probe=$1
source_dir=$2
wine=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$probe" "$dir/probe.exe"
passed=0
failed=0
check() {
  local got
  got=$("$wine" "$dir/probe.exe" | tr -d '\r')
  if [ "$got" = "$1" ]; then
    passed=$((passed + 1))
  else
    echo "expected '$1', the program printed '$got'"
    failed=$((failed + 1))
  fi
}
check nsis
for kind in deb rpm appimage msi none nsis; do
  "$source_dir/scripts/set-installer-kind.sh" "$dir/probe.exe" "$kind"
  check "$kind"
done
# A file without the marker is refused and left as it was.
printf 'no marker here' >"$dir/plain"
if "$source_dir/scripts/set-installer-kind.sh" "$dir/plain" deb 2>/dev/null ||
  [ "$(cat "$dir/plain")" != "no marker here" ]; then
  echo "a file without the marker was rewritten"
  failed=$((failed + 1))
else
  passed=$((passed + 1))
fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
