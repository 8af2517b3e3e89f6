#!/usr/bin/env bash
# Makes a throwaway code-signing identity for the release tests, into FOLDER: a certificate
# authority (ca.pem), a code-signing certificate it issued (signer.pem, its key signer.key) and
# both in signer.p12, encrypted with the password in the file `password` (mode 0600). Nothing of
# it is ever committed; the keys live in the build folder.
#   make_test_certificate.sh FOLDER
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
umask 077
rm -f ca.key ca.pem signer.key signer.csr signer.pem signer.p12 password
quiet() { "$@" >/dev/null 2>&1 || { "$@"; exit 1; }; }
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/CN=Dovra Test Code Signing Root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
quiet openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr \
  -subj "/C=DE/O=Dovra Test Organisation/CN=Dovra Test Publisher"
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
  >signer.ext
quiet openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" \
  -out signer.pem -days 3650 -extfile signer.ext
printf 'test password %s\n' "$(openssl rand -hex 6)" >password
quiet openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -passout file:password \
  -out signer.p12
rm -f signer.csr signer.ext
chmod 644 ca.pem signer.pem
