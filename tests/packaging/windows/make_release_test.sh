#!/usr/bin/env bash
# The release step as a packager meets it. One table of refusals: each case names a mistake a
# packager could make (or a file that is not what it should be) and must end with a failure, the
# expected message and no release: the output folder stays absent, whether the refusal comes
# before anything is made or in the middle of signing. Then three runs that must succeed: an
# --unsigned release (marked as such), a release signed with a key on a PKCS#11 token (SoftHSM),
# started from another folder with relative paths and a PIN file with Windows line ends, and
# scripts/release.sh's signing check with the password on a file descriptor. Throughout, the
# password and the PIN must be on no command line, in no output and in the environment of no
# process (/proc/*/environ of every process, read whenever openssl or osslsigncode runs).
#   make_release_test.sh MAKE_RELEASE PROGRAM LOADER VERSION KEY PUBKEY CERT_FOLDER
# CERT_FOLDER is make_test_certificate.sh's.
set -uo pipefail
make_release=$1 program=$2 loader=$3 version=$4 key=$5 pubkey=$6 cert=$7
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
authenticode=$root/packaging/windows/authenticode.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
minisign -G -W -p "$dir/other.pub" -s "$dir/other.key" </dev/null >/dev/null
password=$(head -1 "$cert/password")
pin="dovra-pin-$(openssl rand -hex 4)"
pinned=$(sed -n 's/^| `x64\/WebView2Loader\.dll` [^|]*| \([0-9a-f]\{64\}\) |$/\1/p' \
  "$root/third_party/webview2/README.md")
quiet() { "$@" >/dev/null 2>&1 || { echo "setup failed: $*"; "$@"; exit 1; }; }

# A key of another pair; a certificate for servers, not code; one that expires in 10 days; a
# wrong password.
quiet openssl genrsa -out "$dir/other-signing.key" 2048
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.pem" \
  -days 30 -subj "/O=Dovra Test Publisher/CN=dovra.app" -addext "extendedKeyUsage=serverAuth"
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/expiring.key" -out "$dir/expiring.pem" \
  -days 10 -subj "/O=Dovra Test Publisher" -addext "extendedKeyUsage=codeSigning"
printf 'not the password\n' >"$dir/wrong-password"
# Loaders that are not Microsoft's: one with its signature removed, one with a byte changed, one
# re-signed by a self-made certificate that names Microsoft.
quiet osslsigncode remove-signature -in "$loader" -out "$dir/stripped.dll"
cp "$loader" "$dir/patched.dll"
printf '\x55' | dd of="$dir/patched.dll" bs=1 seek=4096 conv=notrunc 2>/dev/null
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/fake-ms.key" -out "$dir/fake-ms.pem" \
  -days 365 -subj "/C=US/O=Microsoft Corporation/CN=Microsoft Corporation" \
  -addext "extendedKeyUsage=codeSigning"
quiet osslsigncode sign -certs "$dir/fake-ms.pem" -key "$dir/fake-ms.key" -h sha256 \
  -in "$dir/stripped.dll" -out "$dir/resigned.dll"
# The program as if it needed a DLL that is neither Windows' nor shipped (one import renamed).
python3 -c 'import sys; data = open(sys.argv[1], "rb").read()
assert b"WS2_32.dll" in data
open(sys.argv[2], "wb").write(data.replace(b"WS2_32.dll", b"zlib1x.dll", 1))' "$program" \
  "$dir/needs-a-dll.exe"

# A SoftHSM token holding the test's signing key.
export SOFTHSM2_CONF=$dir/softhsm2.conf
mkdir "$dir/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$dir/tokens" >"$SOFTHSM2_CONF"
module=/usr/lib/softhsm/libsofthsm2.so
quiet softhsm2-util --init-token --free --label dovra-test --pin "$pin" --so-pin "$pin-so"
quiet softhsm2-util --import "$cert/signer.key" --token dovra-test --label signer --id 01 --pin "$pin"
token_key="pkcs11:token=dovra-test;object=signer;type=private"
printf 'not the pin\n' >"$dir/wrong-pin"
printf '%s\r\n' "$pin" >"$dir/pin-crlf"

# A local time-stamp server with a self-made time-stamping certificate.
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/tsa.key" -out "$dir/tsa.pem" \
  -days 365 -subj "/CN=Dovra Test Time Stamps" -addext "extendedKeyUsage=critical,timeStamping" \
  -addext "keyUsage=critical,digitalSignature"
echo 01 >"$dir/tsa-serial"
cat >"$dir/tsa.cnf" <<TSA
[ tsa ]
default_tsa = test
[ test ]
serial = $dir/tsa-serial
crypto_device = builtin
signer_cert = $dir/tsa.pem
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
TSA
python3 "$here/time_stamp_server.py" "$dir/tsa.cnf" >"$dir/tsa-port" 2>"$dir/tsa-log" &
tsa_server=$!
trap 'kill $tsa_server 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 50); do
  [ -s "$dir/tsa-port" ] && break
  sleep 0.1
done
tsa_url=http://127.0.0.1:$(cat "$dir/tsa-port")/

# osslsigncode and openssl, as the release step runs them, through wrappers that write down their
# command lines and look for the secrets in the environment of every process there is. The
# time-stamp server that the step uses by default cannot be reached from a test: the wrapper
# fails there, as a failing server would, and says which server was asked.
printf '%s\n%s\n' "$password" "$pin" >"$dir/secrets"
mkdir "$dir/bin"
for tool in osslsigncode openssl; do
  real=$(command -v "$tool")
  cat >"$dir/bin/$tool" <<WRAPPER
#!/bin/sh
printf '%s\n' "\$*" >>"$dir/command-lines"
for environ in \$(grep -laFf "$dir/secrets" /proc/[0-9]*/environ 2>/dev/null); do
  printf '%s\n' "\$(tr '\0' ' ' <"\${environ%environ}cmdline" 2>/dev/null)" >>"$dir/environ-hits"
done
echo scanned >>"$dir/environ-scans"
case " \$* " in
  *" -ts http://timestamp.digicert.com "*)
    echo "osslsigncode (test wrapper): no network here for the time-stamp server http://timestamp.digicert.com" >&2
    exit 1 ;;
esac
exec "$real" "\$@"
WRAPPER
  chmod +x "$dir/bin/$tool"
done
export PATH=$dir/bin:$PATH
# The step's temporary files, and makensis', go here: it must be empty after every run.
export TMPDIR=$dir/tmp
mkdir "$TMPDIR"

failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}
# Runs make-release.sh: run NAME [ENV=VALUE...] -- OPTIONS...; its output in $dir/log, the
# release in $out. File descriptor 4 reads $dir/fd-secret.
run() {
  local name=$1
  shift
  local environment=()
  while [ "$1" != -- ]; do
    environment+=("$1")
    shift
  done
  shift
  out="$dir/out-${name//[^A-Za-z0-9]/-}"
  # Exported by the shell, not given to env: the password stays off every command line.
  (
    [ ${#environment[@]} -eq 0 ] || export "${environment[@]}"
    exec "$make_release" --program "$program" --key "$key" --url http://dovra-updates.invalid \
      --out "$out" "$@" 4<"$dir/fd-secret"
  ) >"$dir/log" 2>&1 </dev/null
}
# check NAME EXPECTED_MESSAGE [ENV=VALUE...] -- OPTIONS...: a refusal.
check() {
  local name=$1 expected=$2
  shift 2
  if run "$name" "$@"; then
    fail "$name: accepted"
  elif [ -e "$out" ]; then
    fail "$name: left $out: $(ls -A "$out")"
  elif grep -qFf "$dir/secrets" "$dir/log"; then
    fail "$name: a secret is in the output"
  elif ! grep -qF -- "$expected" "$dir/log"; then
    fail "$name: the message is not '$expected':"
    sed 's/^/  /' "$dir/log"
  else
    echo "ok: $name: $(grep -F -- "$expected" "$dir/log" | tail -1)"
  fi
}
printf 'not the password\n' >"$dir/fd-secret"
base=(--loader "$loader" --pubkey "$pubkey" --version "$version")
p12=(--sign-pkcs12 "$cert/signer.p12" --sign-password-file "$cert/password" --no-timestamp)
pem=(--sign-password-file "$cert/password" --no-timestamp --sign-cert)
unsigned=(--unsigned)
token=(--sign-cert "$cert/signer.pem" --sign-key "$token_key" --pkcs11-module "$module"
  --no-timestamp)
pinned_message="is not the WebView2 loader pinned in third_party/webview2/README.md"
check "no code-signing identity and no --unsigned" "no code-signing identity" -- "${base[@]}"
check "--unsigned with a code-signing identity" "exclude each other" -- "${base[@]}" \
  "${unsigned[@]}" "${p12[@]}"
check "password in the environment" "DOVRA_SIGN_PASSWORD is set" \
  DOVRA_SIGN_PASSWORD="$password" -- "${base[@]}" --sign-pkcs12 "$cert/signer.p12" --no-timestamp
check "version beyond an MSI version" "at most 255.255.65535" -- "${base[@]}" "${unsigned[@]}" \
  --version 256.0.0
check "version with a pre-release" "MAJOR.MINOR.PATCH" -- "${base[@]}" "${unsigned[@]}" \
  --version "$version-beta"
check "program of another version" "is not version 9.9.9" -- "${base[@]}" "${unsigned[@]}" \
  --version 9.9.9
check "public key of another pair" "does not verify with" -- "${base[@]}" "${unsigned[@]}" \
  --pubkey "$dir/other.pub"
check "date without a time" "RFC 3339" -- "${base[@]}" "${unsigned[@]}" --date 2026-12-01
check "program that needs a DLL nobody ships" "needs zlib1x.dll" -- "${base[@]}" "${unsigned[@]}" \
  --program "$dir/needs-a-dll.exe"
check "wrong password in a file" "cannot be opened with the password given" -- "${base[@]}" \
  --sign-pkcs12 "$cert/signer.p12" --no-timestamp --sign-password-file "$dir/wrong-password"
check "wrong password on a file descriptor" "cannot be opened with the password given" -- \
  "${base[@]}" --sign-pkcs12 "$cert/signer.p12" --no-timestamp --sign-password-fd 4
check "key of another certificate" "the key does not match the certificate" -- "${base[@]}" \
  "${pem[@]}" "$cert/signer.pem" --sign-key "$dir/other-signing.key"
check "certificate not for code signing" "not for code signing" -- "${base[@]}" \
  "${pem[@]}" "$dir/server.pem" --sign-key "$dir/server.key"
check "certificate that expires within 30 days" "expires within 30 days" -- "${base[@]}" \
  "${pem[@]}" "$dir/expiring.pem" --sign-key "$dir/expiring.key"
check "--timestamp-url with --no-timestamp" "exclude each other" -- "${base[@]}" "${p12[@]}" \
  --timestamp-url http://127.0.0.1:9/
for kind in stripped patched resigned; do
  check "$kind WebView2 loader" "$pinned_message" -- "${base[@]}" "${p12[@]}" \
    --loader "$dir/$kind.dll"
  check "$kind WebView2 loader, unsigned release" "$pinned_message" -- "${base[@]}" \
    "${unsigned[@]}" --loader "$dir/$kind.dll"
done
check "token with a wrong PIN" "cannot be used with the PIN given" -- "${base[@]}" "${token[@]}" \
  --sign-password-file "$dir/wrong-pin"
check "token key of another certificate" "the key does not match the certificate" -- \
  "${base[@]}" --sign-cert "$dir/server.pem" --sign-key "$token_key" --pkcs11-module "$module" \
  --no-timestamp --sign-password-file "$dir/pin-crlf"
# Without a time-stamp option the signatures are time-stamped: by the default server.
check "no time-stamp option: the default server" \
  "time-stamp server http://timestamp.digicert.com" -- "${base[@]}" \
  --sign-pkcs12 "$cert/signer.p12" --sign-password-file "$cert/password"
# Signing fails midway (the time-stamp server does not answer): nothing was moved out yet.
check "time-stamp server unreachable" "signing dovra.exe failed" -- "${base[@]}" \
  --sign-pkcs12 "$cert/signer.p12" --sign-password-file "$cert/password" \
  --timestamp-url http://127.0.0.1:9/

# ---- releases that must be made ----------------------------------------------------------------
# The state of each installer's Authenticode signature, and the loader the MSI package ships.
check_release() {
  local name=$1 expected_state=$2 file state
  for file in "$out"/Dovra-*-setup.exe "$out"/Dovra-*.msi; do
    state=$("$authenticode" state "$file")
    [[ $state == $expected_state ]] || fail "$name: $(basename "$file") is '$state'"
  done
  mkdir "$dir/extract-$name"
  msiextract -C "$dir/extract-$name" "$out"/Dovra-*.msi >/dev/null
  [ "$(find "$dir/extract-$name" -name WebView2Loader.dll -exec sha256sum {} + | cut -d' ' -f1)" = \
    "$pinned" ] || fail "$name: the MSI package's WebView2Loader.dll is not the pinned one"
}

if ! run unsigned -- "${base[@]}" "${unsigned[@]}"; then
  fail "an --unsigned release was refused:"
  sed 's/^/  /' "$dir/log"
else
  grep -q "UNSIGNED" "$dir/log" || fail "the --unsigned release does not say so: $(cat "$dir/log")"
  [ "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("authenticode"))' \
    "$out/release.json")" = unsigned ] || fail "release.json of the --unsigned release does not say so"
  check_release unsigned unsigned
  echo "ok: an --unsigned release is made, and marked as such"
fi

# From another folder, every path relative; the PIN file written on Windows; time-stamped.
mkdir "$dir/elsewhere"
cp "$cert/signer.pem" "$dir/elsewhere/chain.pem"
cp "$dir/pin-crlf" "$dir/elsewhere/pin"
if ! (cd "$dir/elsewhere" && run token -- "${base[@]}" --sign-cert chain.pem \
  --sign-key "$token_key" --pkcs11-module "$module" --timestamp-url "$tsa_url" \
  --sign-password-file pin --out relative-out); then
  fail "the release signed on the token was refused:"
  sed 's/^/  /' "$dir/log"
else
  out=$dir/elsewhere/relative-out
  check_release token "signed /C=DE/O=Dovra Test Organisation/CN=Dovra Test Publisher*"
  for file in "$out"/Dovra-*-setup.exe "$out"/Dovra-*.msi; do
    osslsigncode verify -CAfile "$cert/ca.pem" -TSA-CAfile "$dir/tsa.pem" -in "$file" \
      >"$dir/verify.log" 2>&1 &&
      grep -qE "^(Timestamp verified using|Timestamp Server Signature verification: ok)" \
        "$dir/verify.log" ||
      fail "$(basename "$file") carries no time stamp of the test's server: $(cat "$dir/verify.log")"
  done
  [ "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("authenticode"))' \
    "$out/release.json")" = None ] || fail "release.json of the signed release has an authenticode mark"
  echo "ok: a release signed with the key on the token, from relative paths"
fi

# scripts/release.sh reads the password once and hands it on; from another folder, relative paths.
cp "$cert/signer.p12" "$dir/elsewhere/signer.p12"
if ! (cd "$dir/elsewhere" && "$root/scripts/release.sh" --check-signing --version "$version" \
  --key "$key" --pubkey "$pubkey" --url http://dovra-updates.invalid --sign-pkcs12 signer.p12 \
  --sign-password-fd 3 3<"$cert/password") >"$dir/log" 2>&1 </dev/null; then
  fail "release.sh --check-signing failed:"
  sed 's/^/  /' "$dir/log"
else
  echo "ok: release.sh: $(tail -1 "$dir/log")"
fi

[ -z "$(ls -A "$TMPDIR")" ] || fail "temporary files were left: $(ls -A "$TMPDIR")"

# The secrets: on no command line, in no environment.
if ! grep -q "^sign " "$dir/command-lines"; then
  fail "osslsigncode was never run to sign"
elif grep -qFf "$dir/secrets" "$dir/command-lines"; then
  fail "a secret is on a command line:"
  grep -Ff "$dir/secrets" "$dir/command-lines" | sed 's/^/  /'
else
  echo "ok: the password and the PIN are on no command line of osslsigncode or openssl"
fi
if [ -s "$dir/environ-hits" ]; then
  fail "a secret is in the environment of these processes:"
  sort -u "$dir/environ-hits" | sed 's/^/  /'
else
  echo "ok: the password and the PIN are in no process's environment ($(wc -l <"$dir/environ-scans") looks)"
fi
exit $failed
