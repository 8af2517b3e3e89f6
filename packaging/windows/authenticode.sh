#!/usr/bin/env bash
# Authenticode signatures of the release's files, with osslsigncode. make-release.sh runs it, and
# makensis runs `sign` on the uninstaller it has just made (!uninstfinalize).
#
#   authenticode.sh sign FILE     signs FILE in place: SHA-256, the program's name and URL, an
#                                 RFC 3161 time stamp when a server is given
#   authenticode.sh state FILE    prints "signed SUBJECT" (every signature present and its digest
#                                 that of the file), "unsigned", or "broken" (exit status 1)
#
# `sign` takes the certificate and key from the environment that make-release.sh sets up:
#   DOVRA_AUTHENTICODE_PKCS12               the PKCS#12 file, or
#   DOVRA_AUTHENTICODE_CERT, _KEY           the PEM certificate chain (signer first) and key: a
#                                           PEM file, or a pkcs11: URI of a key on a token
#   DOVRA_AUTHENTICODE_PKCS11_MODULE        for a token: its PKCS#11 module (osslsigncode reaches
#                                           it through OpenSSL's engine "pkcs11")
#   DOVRA_AUTHENTICODE_PASSFILE             a private file whose first line is the password
#                                           (the PIN of a token)
#   DOVRA_AUTHENTICODE_NAME, _URL           the program's name and URL, shown by Windows
#   DOVRA_AUTHENTICODE_TIMESTAMP            the time-stamp server's URL (optional)
# The password is only ever read from that file: it is on no command line.
set -euo pipefail

fail() {
  echo "authenticode.sh: $*" >&2
  exit 1
}

sign() {
  local file=$1 credentials=()
  if [ -n "${DOVRA_AUTHENTICODE_PKCS12:-}" ]; then
    credentials=(-pkcs12 "$DOVRA_AUTHENTICODE_PKCS12")
  elif [ -n "${DOVRA_AUTHENTICODE_PKCS11_MODULE:-}" ]; then
    # The engine by its name: osslsigncode 2.5 cannot load it by path (-pkcs11engine).
    credentials=(-pkcs11module "$DOVRA_AUTHENTICODE_PKCS11_MODULE"
      -certs "$DOVRA_AUTHENTICODE_CERT" -key "$DOVRA_AUTHENTICODE_KEY")
  else
    credentials=(-certs "$DOVRA_AUTHENTICODE_CERT" -key "$DOVRA_AUTHENTICODE_KEY")
  fi
  local options=(-readpass "$DOVRA_AUTHENTICODE_PASSFILE" -h sha256
    -n "$DOVRA_AUTHENTICODE_NAME" -i "$DOVRA_AUTHENTICODE_URL")
  if [ -n "${DOVRA_AUTHENTICODE_TIMESTAMP:-}" ]; then
    options+=(-ts "$DOVRA_AUTHENTICODE_TIMESTAMP")
  fi
  # osslsigncode writes a new file; the signed one replaces the original only when complete.
  rm -f "$file.signed"
  if ! osslsigncode sign "${credentials[@]}" "${options[@]}" -in "$file" -out "$file.signed" \
    >"$file.signing-log" 2>&1; then
    sed 's/^/  /' "$file.signing-log" >&2
    rm -f "$file.signed" "$file.signing-log"
    fail "signing $(basename "$file") failed"
  fi
  rm -f "$file.signing-log"
  mv "$file.signed" "$file"
}

# What osslsigncode finds in the file's signatures. Without the signer's certificate authority
# its chain check fails; what matters here is that each signature is there and covers the file's
# present bytes (the digest it holds is the digest of the file).
state() {
  local file=$1 report
  report=$(osslsigncode verify -in "$file" 2>&1 || true)
  # A program without a signature is reported as "No signature found", an MSI package as "MSI
  # file has no signature".
  if grep -qE "^(No signature found|MSI file has no signature)" <<<"$report"; then
    echo unsigned
    return 0
  fi
  local current calculated subject
  # A program's digest is reported as its "message digest", an MSI package's as its
  # "DigitalSignature" (beside which a "Calculated message digest" has no counterpart).
  local kind="message digest"
  grep -q "^Current DigitalSignature" <<<"$report" && kind=DigitalSignature
  current=$(sed -n "s/^Current $kind *: *\([0-9A-F]*\).*/\1/p" <<<"$report")
  calculated=$(sed -n "s/^Calculated $kind *: *\([0-9A-F]*\).*/\1/p" <<<"$report")
  subject=$(sed -n 's/^[[:space:]]*Subject: //p' <<<"$report" | head -1)
  if [ -z "$current" ] || [ "$current" != "$calculated" ]; then
    echo broken
    return 1
  fi
  echo "signed $subject"
}

[ $# -eq 2 ] || fail "usage: authenticode.sh sign|state FILE"
[ -f "$2" ] || fail "no such file: $2"
case $1 in
  sign) sign "$2" ;;
  state) state "$2" ;;
  *) fail "unknown command: $1" ;;
esac
