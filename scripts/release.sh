#!/usr/bin/env bash
# The Windows release of a version: builds dovra.exe for it with the mingw-w64 cross build, then
# makes the NSIS installer, the MSI package, their Authenticode and minisign signatures and the
# release document (packaging/windows/make-release.sh; packaging/windows/README.md tells the whole
# procedure).
#
#   scripts/release.sh --version X.Y.Z --key SECRET.key --pubkey PUBLIC.pub --url BASE_URL \
#       [--sign-pkcs12 CERT.p12 | --sign-cert CHAIN.pem --sign-key KEY.pem]
#       [--sign-password-file FILE] [--timestamp-url URL]
#       [--notes TEXT | --notes-file FILE] [--date RFC3339] [--out FOLDER] [-- CMAKE_ARGS...]
#
# The code-signing password comes from --sign-password-file or DOVRA_SIGN_PASSWORD; the
# certificate, key and password are checked before anything is built. Without a certificate the
# release is not Authenticode-signed.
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
pass=() signing=()
usage() {
  sed -n '7,10p' "$0" | sed 's/^# \{0,1\}//' >&2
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
    --sign-pkcs12 | --sign-cert | --sign-key | --sign-password-file | --timestamp-url)
      pass+=("$1" "$2")
      signing+=("$1" "$2")
      ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "$version" ] && [ -n "$pubkey" ] || usage
[ -f "$pubkey" ] || { echo "$0: no such public key: $pubkey" >&2; exit 1; }
out=${out:-release/$version}
# The code-signing password goes to make-release.sh alone, not to the build's programs.
sign_password=${DOVRA_SIGN_PASSWORD-}
unset DOVRA_SIGN_PASSWORD

# The packages and the cross-built dependencies, as the Windows build uses them.
scripts/windows.sh --deps
source scripts/lib/windows-cache.sh

# A wrong password or a key of another certificate stops the release before the build.
if [ ${#signing[@]} -gt 0 ]; then
  DOVRA_SIGN_PASSWORD=$sign_password packaging/windows/make-release.sh --check-signing \
    "${signing[@]}"
fi

cmake -S . -B build-release -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DDOVRA_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DBUILD_TESTING=OFF -DDOVRA_VERSION="$version" \
  -DDOVRA_UPDATE_PUBKEY="$(base64 -w0 "$pubkey")" "$@" >/dev/null
cmake --build build-release -j"${DOVRA_JOBS:-2}" --target dovra
# The signatures name the web application's origin, as the program was configured with it.
origin=$(sed -n 's/^DOVRA_WEB_ORIGIN:[A-Z]*=//p' build-release/CMakeCache.txt)
loader=$(sed -n 's/^WEBVIEW2_LOADER_DLL:[A-Z]*=//p' build-release/CMakeCache.txt)
DOVRA_SIGN_PASSWORD=$sign_password packaging/windows/make-release.sh \
  --program build-release/src/dovra.exe --loader "$loader" \
  --program-url "$origin" --out "$out" "${pass[@]}"
