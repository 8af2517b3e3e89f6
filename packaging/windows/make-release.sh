#!/usr/bin/env bash
# Makes the Windows release of a built dovra.exe: the NSIS installer and the MSI package, their
# Authenticode signatures, their minisign signatures and the release document that the update
# server answers.
#
#   packaging/windows/make-release.sh --program PATH/dovra.exe --loader PATH/WebView2Loader.dll \
#       --version X.Y.Z --key SECRET.key --pubkey PUBLIC.pub --url BASE_URL --out FOLDER \
#       [--notes TEXT | --notes-file FILE] [--date RFC3339] [SIGNING]
#   SIGNING: --sign-pkcs12 FILE.p12 | --sign-cert CHAIN.pem --sign-key KEY.pem,
#       [--sign-password-file FILE] [--timestamp-url URL] [--program-url URL] [--check-signing]
#
# --version must be the program's own (its version resource is checked). --loader is the
# WebView2 loader that ships beside the program. --key is the packager's minisign secret key
# (minisign asks for its password when it has one); --pubkey the public key the program carries,
# against which every signature is checked once made. --url is where the update server serves
# the installers: the document names BASE_URL/<file>. The date defaults to now (UTC).
#
# With a code-signing certificate (a PKCS#12 file, or a PEM chain with the signer first and its
# key), every file the user runs is Authenticode-signed with SHA-256, the name "Dovra" and
# --program-url (default: the origin of --url), time-stamped by --timestamp-url when given. The
# password is the first line of --sign-password-file or the environment variable
# DOVRA_SIGN_PASSWORD (none: an unencrypted key). --check-signing checks the certificate, key and
# password and stops. Without a certificate the release is not Authenticode-signed (one line
# says so).
#
# Order: the two copies of dovra.exe (each with its installer kind marked) are signed; the NSIS
# uninstaller is signed while makensis makes it; then the installers, then the MSI package;
# the minisign signatures and the document are made last, over those signed bytes.
# WebView2Loader.dll keeps the signature it came with (checked: present, its digest the file's);
# only an unsigned loader is signed with ours. FOLDER receives, all at once at the end:
#   Dovra-X.Y.Z-x86_64-setup.exe (.sig)   the NSIS installer, its program marked "nsis"
#   Dovra-X.Y.Z-x86_64.msi (.sig)         the MSI package, its program marked "msi"
#   release.json                          the release document
# Needs makensis, wixl and msibuild (msitools), minisign, osslsigncode, openssl, python3 and
# x86_64-w64-mingw32-objdump (the program's DLL imports are checked).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

usage() {
  sed -n '5,10p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
program= loader= version= key= pubkey= url= out= notes= notes_file= date=
pkcs12= cert= sign_key= password_file= timestamp_url= program_url= check_only=0
while [ $# -gt 0 ]; do
  if [ "$1" = --check-signing ]; then
    check_only=1
    shift
    continue
  fi
  [ $# -ge 2 ] || usage
  case $1 in
    --program) program=$2 ;;
    --loader) loader=$2 ;;
    --sign-pkcs12) pkcs12=$2 ;;
    --sign-cert) cert=$2 ;;
    --sign-key) sign_key=$2 ;;
    --sign-password-file) password_file=$2 ;;
    --timestamp-url) timestamp_url=$2 ;;
    --program-url) program_url=$2 ;;
    --version) version=$2 ;;
    --key) key=$2 ;;
    --pubkey) pubkey=$2 ;;
    --url) url=${2%/} ;;
    --out) out=$2 ;;
    --notes) notes=$2 ;;
    --notes-file) notes_file=$2 ;;
    --date) date=$2 ;;
    *) usage ;;
  esac
  shift 2
done
fail() {
  echo "make-release.sh: $*" >&2
  exit 1
}
# The password is never kept in the environment of the programs started here.
password=${DOVRA_SIGN_PASSWORD-}
unset DOVRA_SIGN_PASSWORD

# ---- the code-signing certificate --------------------------------------------------------------
signing=0
if [ -n "$pkcs12" ] || [ -n "$cert" ] || [ -n "$sign_key" ]; then
  signing=1
  if [ -n "$pkcs12" ]; then
    [ -z "$cert" ] && [ -z "$sign_key" ] || fail "give --sign-pkcs12, or --sign-cert and --sign-key"
    [ -f "$pkcs12" ] || fail "no such PKCS#12 file: $pkcs12"
  else
    [ -n "$cert" ] && [ -n "$sign_key" ] || fail "--sign-cert and --sign-key go together"
    [ -f "$cert" ] || fail "no such certificate: $cert"
    [ -f "$sign_key" ] || fail "no such key: $sign_key"
  fi
  [ -z "$password_file" ] || [ -f "$password_file" ] || fail "no such password file: $password_file"
elif [ -n "$password_file" ] || [ -n "$timestamp_url" ] || [ $check_only = 1 ]; then
  fail "no code-signing certificate given (--sign-pkcs12, or --sign-cert and --sign-key)"
fi

# Everything is made in a private folder and moved into FOLDER at the end: a refusal or a failure
# leaves no partial release. The password file lives there, readable by this user alone.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
if [ $signing = 1 ]; then
  mkdir -m 700 "$stage/secret"
  passfile=$stage/secret/password
  (
    umask 077
    if [ -n "$password_file" ]; then
      IFS= read -r password <"$password_file" || true
    fi
    printf '%s\n' "$password" >"$passfile"
  )
  password=
  ssl_pass=(-passin "file:$passfile")
  if [ -n "$pkcs12" ]; then
    # PKCS#12 files made with older tools use ciphers that OpenSSL 3 keeps in its legacy provider.
    legacy=()
    if ! openssl pkcs12 -in "$pkcs12" "${ssl_pass[@]}" -noout 2>/dev/null; then
      openssl pkcs12 -legacy -in "$pkcs12" "${ssl_pass[@]}" -noout 2>/dev/null ||
        fail "$pkcs12 cannot be opened with the password given (a wrong password, or not a PKCS#12 file)"
      legacy=(-legacy)
    fi
    openssl pkcs12 "${legacy[@]}" -in "$pkcs12" "${ssl_pass[@]}" -nokeys -clcerts 2>/dev/null |
      openssl x509 -out "$stage/secret/signer.pem" 2>/dev/null ||
      fail "$pkcs12 holds no certificate for its key"
    # The key's public half: the decrypted key passes through a pipe, never a file.
    key_public=$(openssl pkcs12 "${legacy[@]}" -in "$pkcs12" "${ssl_pass[@]}" -nocerts -nodes \
      2>/dev/null | openssl pkey -pubout 2>/dev/null) || fail "$pkcs12 holds no private key"
  else
    openssl x509 -in "$cert" -out "$stage/secret/signer.pem" 2>/dev/null ||
      fail "$cert is not a PEM certificate"
    key_public=$(openssl pkey -in "$sign_key" "${ssl_pass[@]}" -pubout 2>/dev/null) ||
      fail "the key $sign_key cannot be read with the password given (a wrong password, or not a PEM key)"
  fi
  signer=$stage/secret/signer.pem
  subject=$(openssl x509 -in "$signer" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
  [ "$(openssl x509 -in "$signer" -noout -pubkey)" = "$key_public" ] ||
    fail "the key does not match the certificate ($subject)"
  openssl x509 -in "$signer" -noout -ext extendedKeyUsage 2>/dev/null | grep -q "Code Signing" ||
    fail "the certificate is not for code signing (no Code Signing extended key usage): $subject"
  openssl x509 -in "$signer" -noout -checkend 0 >/dev/null || fail "the certificate has expired: $subject"
  # The publisher the signature names: the subject's organisation, else its common name.
  publisher=$(openssl x509 -in "$signer" -noout -subject -nameopt multiline,utf8,-esc_msb |
    sed -n 's/^ *organizationName *= //p' | head -1)
  [ -n "$publisher" ] || publisher=$(openssl x509 -in "$signer" -noout -subject \
    -nameopt multiline,utf8,-esc_msb | sed -n 's/^ *commonName *= //p' | head -1)
  [ -n "$publisher" ] || fail "the certificate's subject names no organisation or common name"
  if [ $check_only = 1 ]; then
    echo "make-release.sh: the code-signing certificate and key of $publisher are usable"
    exit 0
  fi
  export DOVRA_AUTHENTICODE_PASSFILE=$passfile
  if [ -n "$pkcs12" ]; then
    export DOVRA_AUTHENTICODE_PKCS12=$pkcs12
  else
    export DOVRA_AUTHENTICODE_CERT=$cert DOVRA_AUTHENTICODE_KEY=$sign_key
  fi
  export DOVRA_AUTHENTICODE_TIMESTAMP=$timestamp_url
fi

[ -n "$program" ] && [ -n "$loader" ] && [ -n "$version" ] && [ -n "$key" ] && [ -n "$pubkey" ] &&
  [ -n "$url" ] && [ -n "$out" ] || usage

# An MSI package's version has at most 255 for its first two numbers and 65535 for the third,
# and compares only these three: the release version is exactly that, so both installers agree.
number='(0|[1-9][0-9]{0,4})'
[[ $version =~ ^$number\.$number\.$number$ ]] || fail "the version must be MAJOR.MINOR.PATCH: '$version'"
((BASH_REMATCH[1] <= 255 && BASH_REMATCH[2] <= 255 && BASH_REMATCH[3] <= 65535)) ||
  fail "an MSI version allows at most 255.255.65535: '$version'"
[[ $url =~ ^https?://[^/]+ ]] || fail "the base URL must be an absolute http(s) URL: '$url'"
[ -f "$program" ] || fail "no such program: $program"
[ -f "$loader" ] || fail "no such WebView2 loader: $loader"
[ -f "$key" ] || fail "no such secret key: $key"
[ -f "$pubkey" ] || fail "no such public key: $pubkey"
if [ -n "$notes_file" ]; then
  notes=$(cat "$notes_file")
fi
[ -n "$date" ] || date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
# The updater refuses a whole document whose date it cannot read.
[[ $date =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})$ ]] ||
  fail "the date must be an RFC 3339 date-time with offset: '$date'"

# The application identifier, set once in the top-level CMakeLists.txt; it names the uninstall key.
identifier=$(sed -n 's/^set(DOVRA_APP_ID \([A-Za-z0-9.-]*\))$/\1/p' "$root/CMakeLists.txt")
[ -n "$identifier" ] || fail "no DOVRA_APP_ID in $root/CMakeLists.txt"

# The program must say the version it is released as: the updater compares it with the document.
python3 - "$program" "$version" <<'PY' || fail "$program is not version $version"
import struct, sys
data = open(sys.argv[1], "rb").read()
# VS_FIXEDFILEINFO: its signature, the structure version, then the file version's two halves.
at = data.find(struct.pack("<I", 0xFEEF04BD))
if at < 0:
    sys.exit("no version resource")
ms, ls = struct.unpack_from("<II", data, at + 8)
found = "%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16)
if found != sys.argv[2]:
    sys.exit("the version resource says %s" % found)
PY
# Every DLL the program imports is one of Windows' own or ships beside it: a program that needs
# any other would not start on a user's Windows (wine brings more DLLs than Windows has, so the
# tests under wine would not see it).
windows_dlls=(advapi32 bcrypt comctl32 comdlg32 crypt32 d2d1 d3d11 dbghelp dnsapi dwmapi dwrite
  dxgi gdi32 gdiplus imm32 iphlpapi kernel32 msvcrt ncrypt netapi32 ntdll ole32 oleacc oleaut32
  powrprof propsys psapi rpcrt4 secur32 setupapi shcore shell32 shlwapi ucrtbase urlmon user32
  userenv uxtheme version windowscodecs winhttp wininet winmm wintrust ws2_32 wtsapi32)
imports=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p') ||
  fail "the imports of $program cannot be read"
for dll in $imports; do
  name=$(tr '[:upper:]' '[:lower:]' <<<"${dll%.[dD][lL][lL]}")
  [[ $name == webview2loader || " ${windows_dlls[*]} " == *" $name "* || $name == api-ms-win-* ]] ||
    fail "$program needs $dll, which Windows does not have and the installers do not ship"
done
nsis=Dovra-$version-x86_64-setup.exe
msi=Dovra-$version-x86_64.msi
authenticode=$here/authenticode.sh

# ---- Authenticode ------------------------------------------------------------------------------
if [ $signing = 1 ]; then
  [[ -n $program_url ]] || program_url=$(grep -oE '^https?://[^/]+' <<<"$url")
  export DOVRA_AUTHENTICODE_NAME=Dovra DOVRA_AUTHENTICODE_URL=$program_url
  sign() {
    "$authenticode" sign "$1"
    # The signature just made must cover the file as it now is.
    [[ $("$authenticode" state "$1") == signed* ]] || fail "the signature of $1 does not hold"
  }
else
  echo "make-release.sh: no code-signing certificate: the program and the installers are not Authenticode-signed"
  sign() { :; }
fi

# The WebView2 loader ships as it came: Microsoft's signature stays and must still hold; only an
# unsigned loader gets ours.
cp "$loader" "$stage/WebView2Loader.dll"
loader_state=$("$authenticode" state "$stage/WebView2Loader.dll") ||
  fail "$loader carries a signature that does not match its bytes"
if [ "$loader_state" = unsigned ]; then
  sign "$stage/WebView2Loader.dll"
fi

# The copy of the program for each installer, its kind marked, then signed.
for kind in nsis msi; do
  mkdir "$stage/$kind"
  cp "$program" "$stage/$kind/dovra.exe"
  "$root/scripts/set-installer-kind.sh" "$stage/$kind/dovra.exe" $kind
  sign "$stage/$kind/dovra.exe"
done

# ---- NSIS installer ----------------------------------------------------------------------------
# makensis signs the uninstaller it has made before it packs it into the installer
# (!uninstfinalize); the uninstaller the installer writes is then the signed one. Texts given to
# the script are escaped as NSIS strings.
nsis_text() {
  local text=${1//\$/\$\$}
  printf '%s' "${text//\"/\$\\\"}"
}
nsis_signing=()
if [ $signing = 1 ]; then
  nsis_signing=(-DUNINSTALLER_SIGN="\"$authenticode\" sign" -DSIGNER="$(nsis_text "$publisher")")
fi
makensis -V2 -DVERSION="$version" -DPROGRAM="$stage/nsis/dovra.exe" \
  -DLOADER="$stage/WebView2Loader.dll" -DICON="$root/config/icons/icon.ico" \
  -DOUTFILE="$stage/$nsis" -DIDENTIFIER="$identifier" "${nsis_signing[@]}" "$here/dovra.nsi"
sign "$stage/$nsis"

# ---- MSI package -------------------------------------------------------------------------------
# wixl takes its sources relative to the folder it runs in. Then what wixl cannot express: the
# old version is removed right after InstallValidate (before anything new is installed); the
# launch action starts the whole command line "[#DovraExe]" [LAUNCHAPPARGS] in INSTALLDIR (type
# 34 + 64 asynchronous + 128 no wait); and the WebView2 runtime's actions, which call the
# functions of runtime.vbs (type 6: VBScript stored in the Binary table): one asks in a full
# interface installation (the interface sequence, which a passive or silent one skips), one
# writes the sentence into the log.
cp "$stage/WebView2Loader.dll" "$stage/msi/"
cp "$root/config/icons/icon.ico" "$here/dovra.wxs" "$stage/msi/"
mkdir -p "$stage/msi/tables/Binary"
cp "$here/runtime.vbs" "$stage/msi/tables/Binary/RuntimeScript.ibd"
printf 'Name\tData\ns72\tv0\nBinary\tName\nRuntimeScript\tRuntimeScript.ibd\n' \
  >"$stage/msi/tables/Binary.idt"
(cd "$stage/msi" && wixl -a x64 -D Version="$version" -D Program=dovra.exe \
  -D Loader=WebView2Loader.dll -D Icon=icon.ico -D Signer="${publisher:-}" \
  -o "../$msi" dovra.wxs)
(cd "$stage/msi/tables" && msibuild "$stage/$msi" -i Binary.idt)
# The condition under which the runtime counts as missing (dovra.wxs's searches).
missing='NOT REMOVE AND NOT ((WEBVIEW2_MACHINE AND WEBVIEW2_MACHINE <> "0.0.0.0") OR (WEBVIEW2_MACHINE32 AND WEBVIEW2_MACHINE32 <> "0.0.0.0") OR (WEBVIEW2_USER AND WEBVIEW2_USER <> "0.0.0.0"))'
q() { msibuild "$stage/$msi" -q "$1"; }
q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 1401 WHERE \`Action\` = 'RemoveExistingProducts'"
q "UPDATE \`CustomAction\` SET \`Type\` = 226, \`Source\` = 'INSTALLDIR', \`Target\` = '\"[#DovraExe]\" [LAUNCHAPPARGS]' WHERE \`Action\` = 'LaunchDovra'"
q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('AskForWebView2Runtime', 6, 'RuntimeScript', 'AskForRuntime')"
q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('NoteMissingWebView2Runtime', 6, 'RuntimeScript', 'NoteMissingRuntime')"
q "INSERT INTO \`InstallUISequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('AskForWebView2Runtime', '$missing', 110)"
q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('NoteMissingWebView2Runtime', '$missing', 110)"
sign "$stage/$msi"

# Signatures: minisign's default (the file's BLAKE2b-512 digest signed), the file name and
# version in the trusted comment; each is checked against the public key the program carries.
for file in "$nsis" "$msi"; do
  minisign -S -s "$key" -m "$stage/$file" -x "$stage/$file.sig" \
    -t "Dovra $version $file" >/dev/null
  minisign -V -q -p "$pubkey" -m "$stage/$file" -x "$stage/$file.sig" >/dev/null ||
    fail "the signature of $file does not verify with $pubkey"
done

# The release document. "windows-x86_64" serves a program whose marker names no installer kind:
# it gets the NSIS installer, the kind the program is built with.
python3 - "$stage" "$version" "$notes" "$date" "$url" "$nsis" "$msi" >"$stage/release.json" <<'PY'
import base64, json, sys
stage, version, notes, date, url, nsis, msi = sys.argv[1:]
def entry(name):
    with open("%s/%s.sig" % (stage, name), "rb") as sig:
        return {"url": "%s/%s" % (url, name), "signature": base64.b64encode(sig.read()).decode()}
document = {
    "version": version,
    "notes": notes,
    "pub_date": date,
    "platforms": {
        "windows-x86_64-nsis": entry(nsis),
        "windows-x86_64-msi": entry(msi),
        "windows-x86_64": entry(nsis),
    },
}
json.dump(document, sys.stdout, indent=2, ensure_ascii=False)
sys.stdout.write("\n")
PY

mkdir -p "$out"
mv "$stage/$nsis" "$stage/$nsis.sig" "$stage/$msi" "$stage/$msi.sig" "$stage/release.json" "$out/"
echo "make-release.sh: Dovra $version in $out: $nsis, $msi, their signatures, release.json"
