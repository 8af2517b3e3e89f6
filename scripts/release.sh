#!/usr/bin/env bash
# The Windows release of a version: builds dovra.exe for it with the mingw-w64 cross build, then
# makes the NSIS installer, the MSI package, their minisign signatures and the release document
# (packaging/windows/make-release.sh; packaging/windows/README.md tells the whole procedure).
#
#   scripts/release.sh --version X.Y.Z --key SECRET.key --pubkey PUBLIC.pub --url BASE_URL \
#       [--notes TEXT | --notes-file FILE] [--date RFC3339] [--out FOLDER] [-- CMAKE_ARGS...]
#
# The program carries PUBLIC.pub as its update key (DOVRA_UPDATE_PUBKEY) and X.Y.Z as its version
# (DOVRA_VERSION). CMAKE_ARGS go to the configuration as they are, for example
# -DDOVRA_WEB_ORIGIN=https://app.example.com. The build folder is build-release/ (kept, so that a
# second release builds only what changed); the release goes to release/X.Y.Z/ unless --out says
# otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

version= pubkey= out=
pass=()
usage() {
  sed -n '6,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while [ $# -gt 0 ]; do
  if [ "$1" = -- ]; then
    shift
    break
  fi
  [ $# -ge 2 ] || usage
  case $1 in
    --version) version=$2; pass+=("$1" "$2") ;;
    --pubkey) pubkey=$2; pass+=("$1" "$2") ;;
    --out) out=$2 ;;
    --key | --url | --notes | --notes-file | --date) pass+=("$1" "$2") ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "$version" ] && [ -n "$pubkey" ] || usage
[ -f "$pubkey" ] || { echo "$0: no such public key: $pubkey" >&2; exit 1; }
out=${out:-release/$version}

# The packages and the cross-built dependencies, as the Windows build uses them.
scripts/windows.sh --deps
source scripts/lib/windows-cache.sh

cmake -S . -B build-release -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DDOVRA_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DBUILD_TESTING=OFF -DDOVRA_VERSION="$version" \
  -DDOVRA_UPDATE_PUBKEY="$(base64 -w0 "$pubkey")" "$@" >/dev/null
cmake --build build-release -j"${DOVRA_JOBS:-2}" --target dovra
packaging/windows/make-release.sh --program build-release/src/dovra.exe --out "$out" "${pass[@]}"
