#!/usr/bin/env bash
# What make-release.sh refuses: each case names a mistake a packager could make (or a file that
# is not what it should be) and must end with a failure, the expected message and no release:
# the output folder stays absent, whether the refusal comes before anything is made or in the
# middle of signing.
#   make_release_test.sh MAKE_RELEASE PROGRAM LOADER VERSION KEY PUBKEY CERT_FOLDER
# CERT_FOLDER is make_test_certificate.sh's.
set -uo pipefail
make_release=$1 program=$2 loader=$3 version=$4 key=$5 pubkey=$6 cert=$7
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
minisign -G -W -p "$dir/other.pub" -s "$dir/other.key" </dev/null >/dev/null
password=$(head -1 "$cert/password")

# A key of another pair; a certificate for servers, not code; a loader whose signature no longer
# covers its bytes; a wrong password.
openssl genrsa -out "$dir/other-signing.key" 2048 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.pem" \
  -days 30 -subj "/O=Dovra Test Publisher/CN=dovra.app" -addext "extendedKeyUsage=serverAuth" \
  2>/dev/null
cp "$loader" "$dir/WebView2Loader.dll"
printf '\x55' | dd of="$dir/WebView2Loader.dll" bs=1 seek=4096 conv=notrunc 2>/dev/null
printf 'not the password\n' >"$dir/wrong-password"
# The program as if it needed a DLL that is neither Windows' nor shipped (one import renamed).
python3 -c 'import sys; data = open(sys.argv[1], "rb").read()
assert b"WS2_32.dll" in data
open(sys.argv[2], "wb").write(data.replace(b"WS2_32.dll", b"zlib1x.dll", 1))' "$program" \
  "$dir/needs-a-dll.exe"

# osslsigncode and openssl, as make-release.sh and authenticode.sh run them, through wrappers that
# write down their command lines: the password must be on none of them.
mkdir "$dir/bin"
for tool in osslsigncode openssl; do
  real=$(command -v "$tool")
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\nexec "%s" "$@"\n' "$dir/command-lines" "$real" \
    >"$dir/bin/$tool"
  chmod +x "$dir/bin/$tool"
done
export PATH=$dir/bin:$PATH

failed=0
# check NAME EXPECTED_MESSAGE [ENV=VALUE...] -- MAKE_RELEASE_OPTIONS...
check() {
  local name=$1 expected=$2
  shift 2
  local environment=()
  while [ "$1" != -- ]; do
    environment+=("$1")
    shift
  done
  shift
  local out="$dir/out-${name// /-}"
  # Exported by the shell, not given to env: the password stays off every command line.
  if (
    [ ${#environment[@]} -eq 0 ] || export "${environment[@]}"
    exec "$make_release" --program "$program" --key "$key" --url http://dovra-updates.invalid \
      --out "$out" "$@"
  ) >"$dir/log" 2>&1; then
    echo "FAILED: $name: accepted"
    failed=1
  elif [ -e "$out" ]; then
    echo "FAILED: $name: left $out: $(ls -A "$out")"
    failed=1
  elif ! grep -qF -- "$expected" "$dir/log"; then
    echo "FAILED: $name: the message is not '$expected':"
    sed 's/^/  /' "$dir/log"
    failed=1
  elif grep -qF -- "$password" "$dir/log"; then
    echo "FAILED: $name: the password is in the output"
    failed=1
  else
    echo "ok: $name: $(tail -1 "$dir/log")"
  fi
}
base=(--loader "$loader" --pubkey "$pubkey")
p12=(--sign-pkcs12 "$cert/signer.p12")
check "version beyond an MSI version" "at most 255.255.65535" -- "${base[@]}" --version 256.0.0
check "version with a pre-release" "MAJOR.MINOR.PATCH" -- "${base[@]}" --version "$version-beta"
check "program of another version" "is not version 9.9.9" -- "${base[@]}" --version 9.9.9
check "public key of another pair" "does not verify with" -- --loader "$loader" \
  --version "$version" --pubkey "$dir/other.pub"
check "date without a time" "RFC 3339" -- "${base[@]}" --version "$version" --date 2026-12-01
check "wrong password in the environment" "cannot be opened with the password given" \
  DOVRA_SIGN_PASSWORD="not the password" -- "${base[@]}" --version "$version" "${p12[@]}"
check "wrong password in a file" "cannot be opened with the password given" -- "${base[@]}" \
  --version "$version" "${p12[@]}" --sign-password-file "$dir/wrong-password"
check "key of another certificate" "the key does not match the certificate" -- "${base[@]}" \
  --version "$version" --sign-cert "$cert/signer.pem" --sign-key "$dir/other-signing.key"
check "certificate not for code signing" "not for code signing" -- "${base[@]}" \
  --version "$version" --sign-cert "$dir/server.pem" --sign-key "$dir/server.key"
check "program that needs a DLL nobody ships" "needs zlib1x.dll" -- "${base[@]}" \
  --version "$version" --program "$dir/needs-a-dll.exe"
check "loader with a broken signature" "does not match its bytes" DOVRA_SIGN_PASSWORD="$password" \
  -- --loader "$dir/WebView2Loader.dll" --pubkey "$pubkey" --version "$version" "${p12[@]}"
# Signing fails midway (the time-stamp server does not answer): nothing was moved out yet.
check "time-stamp server unreachable" "signing dovra.exe failed" DOVRA_SIGN_PASSWORD="$password" \
  -- "${base[@]}" --version "$version" "${p12[@]}" --timestamp-url http://127.0.0.1:9/
if ! grep -q "^sign " "$dir/command-lines"; then
  echo "FAILED: osslsigncode was never run to sign"
  failed=1
elif grep -qF -- "$password" "$dir/command-lines"; then
  echo "FAILED: the password is on a command line:"
  grep -F -- "$password" "$dir/command-lines" | sed 's/^/  /'
  failed=1
else
  echo "ok: the password is on no command line of osslsigncode or openssl"
fi
exit $failed
