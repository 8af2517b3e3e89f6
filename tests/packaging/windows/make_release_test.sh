#!/usr/bin/env bash
# What make-release.sh refuses, before it writes anything: each case names a mistake a packager
# could make and must end with a failure and an empty output folder.
#   make_release_test.sh MAKE_RELEASE PROGRAM VERSION KEY PUBKEY
set -uo pipefail
make_release=$1 program=$2 version=$3 key=$4 pubkey=$5
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
minisign -G -W -p "$dir/other.pub" -s "$dir/other.key" </dev/null >/dev/null
failed=0
check() {
  local name=$1
  shift
  local out="$dir/out-${name// /-}"
  if "$make_release" --program "$program" --key "$key" --url http://dovra-updates.invalid \
    --out "$out" "$@" >"$dir/log" 2>&1; then
    echo "FAILED: $name: accepted"
    failed=1
  elif [ -n "$(ls -A "$out" 2>/dev/null)" ]; then
    echo "FAILED: $name: wrote $(ls "$out")"
    failed=1
  else
    echo "ok: $name: $(tail -1 "$dir/log")"
  fi
}
check "version beyond an MSI version" --version 256.0.0 --pubkey "$pubkey"
check "version with a pre-release" --version "$version-beta" --pubkey "$pubkey"
check "program of another version" --version 9.9.9 --pubkey "$pubkey"
check "public key of another pair" --version "$version" --pubkey "$dir/other.pub"
check "date without a time" --version "$version" --pubkey "$pubkey" --date 2026-12-01
exit $failed
