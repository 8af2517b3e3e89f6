#!/usr/bin/env bash
# Rewrites the installer kind marker of a built Dovra executable in place.
#
#   scripts/set-installer-kind.sh BINARY KIND
#
# KIND is one of deb, rpm, appimage, msi, nsis, or none (the program then reports no kind).
# The marker is 27 bytes: the 24-byte prefix below, then a 3-byte kind code (config/README.md).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BINARY deb|rpm|appimage|msi|nsis|none" >&2
  exit 2
fi
binary=$1
case $2 in
  deb) code=DEB ;;
  rpm) code=RPM ;;
  appimage) code=APP ;;
  msi) code=MSI ;;
  nsis) code=NSS ;;
  none) code=--- ;;
  *) echo "$0: unknown installer kind '$2'" >&2; exit 2 ;;
esac

prefix=__DOVRA_INSTALLER_KIND__
[ -f "$binary" ] || { echo "$0: no such file: $binary" >&2; exit 1; }

# Byte offsets of every occurrence of the prefix; there must be exactly one.
mapfile -t offsets < <(LC_ALL=C grep -obaF -- "$prefix" "$binary" | cut -d: -f1)
if [ ${#offsets[@]} -ne 1 ]; then
  echo "$0: expected one installer kind marker in $binary, found ${#offsets[@]}" >&2
  exit 1
fi

printf '%s' "$code" |
  dd of="$binary" bs=1 seek=$((offsets[0] + ${#prefix})) count=3 conv=notrunc status=none
