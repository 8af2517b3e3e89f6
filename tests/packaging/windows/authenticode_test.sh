#!/usr/bin/env bash
# The Authenticode signatures of the releases that the build made with the test's certificate
# (make_test_certificate.sh): every file a user runs verifies with the test's certificate
# authority, one flipped byte makes it fail, the minisign signatures verify over the signed
# bytes, and the WebView2 loader ships with Microsoft's signature as it came. The NSIS
# installer's files (the program, the uninstaller that makensis signed, the loader) are checked
# where the installer put them under wine; the MSI package's are read out of it.
#   authenticode_test.sh RELEASES LOADER WINE
set -uo pipefail
releases=$1 loader=$2 wine=$3
here=$(cd "$(dirname "$0")" && pwd)
authenticode=$here/../../../packaging/windows/authenticode.sh
ca=$releases/cert/ca.pem
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

# A file signed by the test's publisher: it verifies against the test's authority, and a copy
# with one byte changed (in the middle, where the code or the package's streams are) does not.
check_signed() {
  local file=$1 name=$2
  if ! osslsigncode verify -CAfile "$ca" -in "$file" >"$dir/verify.log" 2>&1; then
    fail "$name does not verify"
    sed 's/^/  /' "$dir/verify.log"
    return
  fi
  grep -q "Subject: /C=DE/O=Dovra Test Organisation/CN=Dovra Test Publisher" "$dir/verify.log" ||
    fail "$name is not signed by the test's publisher"
  grep -q "Text description: Dovra" "$dir/verify.log" || fail "$name does not name the program"
  grep -q "URL description: https://dovra.app" "$dir/verify.log" || fail "$name has no URL"
  local size flipped=$dir/flipped
  cp "$file" "$flipped"
  size=$(stat -c %s "$file")
  printf '\x01' | dd of="$flipped" bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null
  cmp -s "$file" "$flipped" && printf '\x02' | dd of="$flipped" bs=1 seek=$((size / 2)) \
    conv=notrunc 2>/dev/null
  if osslsigncode verify -CAfile "$ca" -in "$flipped" >/dev/null 2>&1; then
    fail "$name with a flipped byte still verifies"
    return
  fi
  # What the release step reads of it: signed by the publisher, broken once a byte changed, and
  # unsigned (not broken) with the signature removed.
  local state
  state=$("$authenticode" state "$file") && [[ $state == "signed /C=DE/O=Dovra Test Organisation/CN=Dovra Test Publisher"* ]] ||
    fail "$name: authenticode.sh state says '$state'"
  state=$("$authenticode" state "$flipped") && fail "$name with a flipped byte: state succeeds"
  [ "$state" = broken ] || fail "$name with a flipped byte: authenticode.sh state says '$state'"
  osslsigncode remove-signature -in "$file" -out "$dir/removed" >/dev/null 2>&1 ||
    fail "$name: the signature cannot be removed"
  state=$("$authenticode" state "$dir/removed") && [ "$state" = unsigned ] ||
    fail "$name without its signature: authenticode.sh state says '$state'"
  rm -f "$dir/removed"
  echo "ok: $name: signed, and fails with a flipped byte"
}

# The loader: Microsoft's own file, the bytes whose SHA-256 third_party/webview2/README.md pins
# (not merely the same as the build's copy), its signature present and covering it.
pinned=$(sed -n 's/^| `x64\/WebView2Loader\.dll` [^|]*| \([0-9a-f]\{64\}\) |$/\1/p' \
  "$here/../../../third_party/webview2/README.md")
[ ${#pinned} = 64 ] || fail "no pinned SHA-256 of the loader in third_party/webview2/README.md"
[ "$(sha256sum <"$loader" | cut -d' ' -f1)" = "$pinned" ] ||
  fail "the build's loader $loader is not the pinned one"
check_loader() {
  local file=$1 name=$2
  [ "$(sha256sum <"$file" | cut -d' ' -f1)" = "$pinned" ] || fail "$name is not the pinned loader"
  [[ $("$authenticode" state "$file") == "signed "*"O=Microsoft Corporation"* ]] ||
    fail "$name does not carry Microsoft's signature"
  echo "ok: $name: Microsoft's signature kept"
}

for release in current next; do
  folder=$releases/$release
  setup=$(ls "$folder"/Dovra-*-setup.exe)
  msi=$(ls "$folder"/Dovra-*.msi)
  check_signed "$setup" "$release: NSIS installer"
  check_signed "$msi" "$release: MSI package"
  for file in "$setup" "$msi"; do
    minisign -V -q -p "$releases/key.pub" -m "$file" -x "$file.sig" >/dev/null ||
      fail "$release: the minisign signature of $(basename "$file") does not verify"
  done
  mkdir -p "$dir/$release"
  msiextract -C "$dir/$release" "$msi" >/dev/null
  program=$(find "$dir/$release" -name dovra.exe)
  check_signed "$program" "$release: dovra.exe in the MSI package"
  check_loader "$(find "$dir/$release" -name WebView2Loader.dll)" \
    "$release: WebView2Loader.dll in the MSI package"
done

# The NSIS installer, installed into a folder of this test; the uninstaller removes what it
# installed, run in place (_?=) so that it ends before this test goes on.
target=$dir/installed
setup=$(ls "$releases"/current/Dovra-*-setup.exe)
"$wine" "$setup" /S "/D=$("$wine" winepath -w "$target" 2>/dev/null | tr -d '\r')" >/dev/null 2>&1 ||
  fail "the NSIS installer failed"
for file in dovra.exe uninstall.exe; do
  if [ -f "$target/$file" ]; then
    check_signed "$target/$file" "$file installed by the NSIS installer"
  else
    fail "the NSIS installer installed no $file"
  fi
done
check_loader "$target/WebView2Loader.dll" "WebView2Loader.dll installed by the NSIS installer"
"$wine" "$target/uninstall.exe" /S "_?=$("$wine" winepath -w "$target" | tr -d '\r')" \
  >/dev/null 2>&1 || fail "the uninstaller failed"
[ "$(ls -A "$target" 2>/dev/null)" = uninstall.exe ] ||
  fail "the uninstaller left $(ls -A "$target" | tr '\n' ' ')"
exit $failed
