#!/usr/bin/env bash
# The Windows release of a version: builds dovra.exe for it with the mingw-w64 cross build, then
# makes the NSIS installer, the MSI package, their Authenticode and minisign signatures and the
# release document (packaging/windows/make-release.sh; packaging/windows/README.md tells the whole
# procedure).
#
#   scripts/release.sh --version X.Y.Z --key SECRET.key --pubkey PUBLIC.pub --url BASE_URL \
#       (--sign-pkcs12 CERT.p12 | --sign-cert CHAIN.pem --sign-key KEY.pem|pkcs11:URI | --unsigned)
#       [--pkcs11-module MODULE.so] [--sign-password-file FILE | --sign-password-fd N]
#       [--timestamp-url URL | --no-timestamp] [--allow-expiring-certificate] [--check-signing]
#       [--notes TEXT | --notes-file FILE] [--date RFC3339] [--out FOLDER] [-- CMAKE_ARGS...]
#
# The code-signing password (a token's PIN) is the first line of --sign-password-file or of file
# descriptor --sign-password-fd, or is asked for once when the input is a terminal; it is never
# taken from the environment. The certificate, key and password are checked before anything is
# built; --check-signing stops there. A release that is not Authenticode-signed needs --unsigned.
#
# The program carries PUBLIC.pub as its update key (DOVRA_UPDATE_PUBKEY) and X.Y.Z as its version
# (DOVRA_VERSION). CMAKE_ARGS go to the configuration as they are, for example
# -DDOVRA_WEB_ORIGIN=https://app.example.com. The build folder is build-release/ (kept, so that a
# second release builds only what changed); the release goes to release/X.Y.Z/ unless --out says
# otherwise. Relative paths are taken from the folder the script is started in.
set -euo pipefail
fail() {
  echo "release.sh: $*" >&2
  exit 1
}
usage() {
  sed -n '7,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
absolute() {
  case $1 in
    /*) printf '%s' "$1" ;;
    *) printf '%s' "$PWD/$1" ;;
  esac
}

version= pubkey= out= password_fd= password_file= unsigned=0 check_only=0
pass=() signing=()
while [ $# -gt 0 ]; do
  case $1 in
    --)
      shift
      break
      ;;
    --unsigned)
      unsigned=1
      pass+=("$1")
      shift
      continue
      ;;
    --no-timestamp | --allow-expiring-certificate)
      signing+=("$1")
      shift
      continue
      ;;
    --check-signing)
      check_only=1
      shift
      continue
      ;;
  esac
  [ $# -ge 2 ] || usage
  case $1 in
    --version) version=$2; pass+=("$1" "$2") ;;
    --pubkey) pubkey=$(absolute "$2"); pass+=("$1" "$pubkey") ;;
    --out) out=$(absolute "$2") ;;
    --key | --notes-file) pass+=("$1" "$(absolute "$2")") ;;
    --url | --notes | --date) pass+=("$1" "$2") ;;
    --sign-pkcs12 | --sign-cert | --pkcs11-module) signing+=("$1" "$(absolute "$2")") ;;
    --sign-key)
      if [[ $2 == pkcs11:* ]]; then signing+=("$1" "$2"); else signing+=("$1" "$(absolute "$2")"); fi
      ;;
    --sign-password-file) password_file=$(absolute "$2") ;;
    --sign-password-fd) password_fd=$2 ;;
    --timestamp-url) signing+=("$1" "$2") ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "$version" ] && [ -n "$pubkey" ] || usage
[ -f "$pubkey" ] || fail "no such public key: $pubkey"
[ -z "${DOVRA_SIGN_PASSWORD+set}" ] ||
  fail "DOVRA_SIGN_PASSWORD is set: a password in the environment is readable by every process of the run; give --sign-password-file FILE or --sign-password-fd N, or type it when asked"
if [ $unsigned = 1 ]; then
  [ ${#signing[@]} -eq 0 ] && [ -z "$password_file" ] && [ -z "$password_fd" ] ||
    fail "--unsigned takes no signing option"
  [ $check_only = 0 ] || fail "--check-signing needs a code-signing identity, not --unsigned"
elif [ ${#signing[@]} -eq 0 ]; then
  fail "no code-signing identity: give --sign-pkcs12 FILE, or --sign-cert CHAIN --sign-key KEY, or --unsigned for a release that is not Authenticode-signed"
fi
[ -z "$password_file" ] || [ -z "$password_fd" ] ||
  fail "give --sign-password-file or --sign-password-fd, not both"

# The password is read once, here, and handed to make-release.sh on a file descriptor of its own
# (a pipe) each time: it is in no environment and on no command line.
password=
if [ $unsigned = 0 ]; then
  if [ -n "$password_file" ]; then
    [ -r "$password_file" ] || fail "no such password file: $password_file"
    IFS= read -r password <"$password_file" || true
  elif [ -n "$password_fd" ]; then
    [[ $password_fd =~ ^[0-9]+$ ]] && [ -e "/dev/fd/$password_fd" ] ||
      fail "--sign-password-fd: file descriptor '$password_fd' is not open"
    IFS= read -r password <&"$password_fd" || true
  elif [ -t 0 ]; then
    IFS= read -rs -p "release.sh: the password of the code-signing key (empty: none): " password
    echo >&2
  fi
fi
make_release() {
  if [ $unsigned = 1 ]; then
    packaging/windows/make-release.sh "$@"
  else
    packaging/windows/make-release.sh "$@" --sign-password-fd 3 3< <(printf '%s\n' "$password")
  fi
}

cd "$(dirname "$0")/.."
root=$PWD
out=${out:-$root/release/$version}

# The packages and the cross-built dependencies, as the Windows build uses them.
scripts/windows.sh --deps
source scripts/lib/windows-cache.sh

# A wrong password or a key of another certificate stops the release before the build. The
# certificate's name is the program's publisher (its version resource's CompanyName), as it is
# the installers'.
publisher=dovra
if [ $unsigned = 0 ]; then
  checked=$(make_release --check-signing "${signing[@]}")
  sed '/^publisher: /d' <<<"$checked"
  publisher=$(sed -n 's/^publisher: //p' <<<"$checked")
  [ -n "$publisher" ] || fail "the signing check named no publisher"
fi
[ $check_only = 0 ] || exit 0

cmake -S . -B build-release -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DDOVRA_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DBUILD_TESTING=OFF -DDOVRA_VERSION="$version" -DDOVRA_PUBLISHER="$publisher" \
  -DDOVRA_UPDATE_PUBKEY="$(base64 -w0 "$pubkey")" "$@" >/dev/null
cmake --build build-release -j"${DOVRA_JOBS:-2}" --target dovra
# The signatures name the web application's origin, as the program was configured with it.
origin=$(sed -n 's/^DOVRA_WEB_ORIGIN:[A-Z]*=//p' build-release/CMakeCache.txt)
loader=$(sed -n 's/^WEBVIEW2_LOADER_DLL:[A-Z]*=//p' build-release/CMakeCache.txt)
make_release --program build-release/src/dovra.exe --loader "$loader" \
  --program-url "$origin" --out "$out" "${pass[@]}" "${signing[@]}"
