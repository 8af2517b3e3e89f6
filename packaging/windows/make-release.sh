#!/usr/bin/env bash
# Makes the Windows release of a built dovra.exe: the NSIS installer and the MSI package, their
# Authenticode signatures, their minisign signatures and the release document that the update
# server answers.
#
#   packaging/windows/make-release.sh --program PATH/dovra.exe --loader PATH/WebView2Loader.dll \
#       --version X.Y.Z --key SECRET.key --pubkey PUBLIC.pub --url BASE_URL --out FOLDER \
#       [--notes TEXT | --notes-file FILE] [--date RFC3339] (SIGNING | --unsigned)
#   SIGNING: --sign-pkcs12 FILE.p12 | --sign-cert CHAIN.pem --sign-key KEY.pem|pkcs11:URI
#       [--pkcs11-module MODULE.so] [--sign-password-file FILE | --sign-password-fd N]
#       [--timestamp-url URL | --no-timestamp] [--allow-expiring-certificate]
#       [--program-url URL] [--check-signing]
#
# --version must be the program's own (its version resource is checked). --loader is the
# WebView2 loader that ships beside the program: it must be, byte for byte, the file whose
# SHA-256 third_party/webview2/README.md pins; it ships with Microsoft's signature and is never
# signed here. --key is the packager's minisign secret key (minisign asks for its password when
# it has one); --pubkey the public key the program carries, against which every signature is
# checked once made. --url is where the update server serves the installers: the document names
# BASE_URL/<file>. The date defaults to now (UTC).
#
# Every file the user runs is Authenticode-signed (SHA-256, the name "Dovra", --program-url,
# default the origin of --url) with the code-signing identity: a PKCS#12 file, a PEM chain (the
# signer first) with its PEM key, or a PEM chain with a key on a PKCS#11 token (--sign-key
# pkcs11:..., --pkcs11-module the token's module). The password or PIN is the first line of
# --sign-password-file or of file descriptor --sign-password-fd; without either it is asked for
# when the input is a terminal, else there is none (an unencrypted key). It is never read from
# the environment. Each signature is time-stamped by --timestamp-url (default
# http://timestamp.digicert.com); --no-timestamp leaves the time stamp out. A certificate that
# expires within 30 days is refused unless --allow-expiring-certificate is given.
# --check-signing checks the identity, password and certificate and stops. --unsigned makes a
# release that is not Authenticode-signed: it says so in its output and in release.json, and
# cannot be combined with signing options. Without either the step refuses.
#
# Order: the two copies of dovra.exe (each with its installer kind marked) are signed; the NSIS
# uninstaller is signed while makensis makes it; then the installers, then the MSI package;
# the minisign signatures and the document are made last, over those signed bytes.
# FOLDER receives, all at once at the end:
#   Dovra-X.Y.Z-x86_64-setup.exe (.sig)   the NSIS installer, its program marked "nsis"
#   Dovra-X.Y.Z-x86_64.msi (.sig)         the MSI package, its program marked "msi"
#   release.json                          the release document
# Needs makensis, wixl and msibuild/msiinfo (msitools), minisign, osslsigncode, openssl, python3
# and x86_64-w64-mingw32-objdump (the program's DLL imports are checked); a token needs the
# OpenSSL engine of libengine-pkcs11-openssl.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

usage() {
  sed -n '5,12p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
fail() {
  echo "make-release.sh: $*" >&2
  exit 1
}
# A path given on the command line, made absolute against the folder the step was started in:
# makensis and wixl run elsewhere.
absolute() {
  case $1 in
    /*) printf '%s' "$1" ;;
    *) printf '%s' "$PWD/$1" ;;
  esac
}
program= loader= version= key= pubkey= url= out= notes= notes_file= date=
pkcs12= cert= sign_key= pkcs11_module= password_file= password_fd= program_url= check_only=0
unsigned=0 timestamp_url= no_timestamp=0 allow_expiring=0
while [ $# -gt 0 ]; do
  case $1 in
    --check-signing) check_only=1; shift; continue ;;
    --unsigned) unsigned=1; shift; continue ;;
    --no-timestamp) no_timestamp=1; shift; continue ;;
    --allow-expiring-certificate) allow_expiring=1; shift; continue ;;
  esac
  [ $# -ge 2 ] || usage
  case $1 in
    --program) program=$(absolute "$2") ;;
    --loader) loader=$(absolute "$2") ;;
    --sign-pkcs12) pkcs12=$(absolute "$2") ;;
    --sign-cert) cert=$(absolute "$2") ;;
    --sign-key) if [[ $2 == pkcs11:* ]]; then sign_key=$2; else sign_key=$(absolute "$2"); fi ;;
    --pkcs11-module) pkcs11_module=$(absolute "$2") ;;
    --sign-password-file) password_file=$(absolute "$2") ;;
    --sign-password-fd) password_fd=$2 ;;
    --timestamp-url) timestamp_url=$2 ;;
    --program-url) program_url=$2 ;;
    --version) version=$2 ;;
    --key) key=$(absolute "$2") ;;
    --pubkey) pubkey=$(absolute "$2") ;;
    --url) url=${2%/} ;;
    --out) out=$(absolute "$2") ;;
    --notes) notes=$2 ;;
    --notes-file) notes_file=$(absolute "$2") ;;
    --date) date=$2 ;;
    *) usage ;;
  esac
  shift 2
done
# An exported variable stays in /proc/<pid>/environ of every process that inherits it, for the
# whole run, whatever the script does with it later.
[ -z "${DOVRA_SIGN_PASSWORD+set}" ] ||
  fail "DOVRA_SIGN_PASSWORD is set: a password in the environment is readable by every process of the run; give --sign-password-file FILE or --sign-password-fd N, or type it when asked"

# ---- the code-signing identity -----------------------------------------------------------------
signing=0
if [ -n "$pkcs12" ] || [ -n "$cert" ] || [ -n "$sign_key" ]; then
  signing=1
  [ $unsigned = 0 ] || fail "--unsigned and a code-signing identity exclude each other"
  if [ -n "$pkcs12" ]; then
    [ -z "$cert" ] && [ -z "$sign_key" ] || fail "give --sign-pkcs12, or --sign-cert and --sign-key"
    [ -f "$pkcs12" ] || fail "no such PKCS#12 file: $pkcs12"
  else
    [ -n "$cert" ] && [ -n "$sign_key" ] || fail "--sign-cert and --sign-key go together"
    [ -f "$cert" ] || fail "no such certificate: $cert"
    if [[ $sign_key == pkcs11:* ]]; then
      [ -n "$pkcs11_module" ] || fail "a key on a token (--sign-key pkcs11:...) needs --pkcs11-module MODULE.so"
      [ -f "$pkcs11_module" ] || fail "no such PKCS#11 module: $pkcs11_module"
    else
      [ -f "$sign_key" ] || fail "no such key: $sign_key"
    fi
  fi
  [ -z "$pkcs11_module" ] || [[ $sign_key == pkcs11:* ]] ||
    fail "--pkcs11-module goes with a key on a token (--sign-key pkcs11:...)"
  [ -z "$password_file" ] || [ -z "$password_fd" ] ||
    fail "give --sign-password-file or --sign-password-fd, not both"
  [ -z "$password_file" ] || [ -r "$password_file" ] || fail "no such password file: $password_file"
  [ -z "$password_fd" ] || [[ $password_fd =~ ^[0-9]+$ ]] ||
    fail "--sign-password-fd takes a file descriptor number: '$password_fd'"
  [ $no_timestamp = 0 ] || [ -z "$timestamp_url" ] ||
    fail "--timestamp-url and --no-timestamp exclude each other"
  if [ $no_timestamp = 0 ]; then
    timestamp_url=${timestamp_url:-http://timestamp.digicert.com}
  fi
elif [ $unsigned = 0 ]; then
  fail "no code-signing identity: give --sign-pkcs12 FILE, or --sign-cert CHAIN --sign-key KEY, or --unsigned for a release that is not Authenticode-signed"
elif [ -n "$password_file" ] || [ -n "$password_fd" ] || [ -n "$timestamp_url" ] ||
  [ $no_timestamp = 1 ] || [ $allow_expiring = 1 ] || [ $check_only = 1 ] || [ -n "$pkcs11_module" ]; then
  fail "--unsigned takes no signing option"
fi

# Everything is made in a private folder and moved into FOLDER at the end: a refusal or a failure
# leaves no partial release. The password file lives there, readable by this user alone.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
if [ $signing = 1 ]; then
  mkdir -m 700 "$stage/secret"
  passfile=$stage/secret/password
  password=
  if [ -n "$password_file" ]; then
    IFS= read -r password <"$password_file" || true
  elif [ -n "$password_fd" ]; then
    [ -e "/dev/fd/$password_fd" ] || fail "file descriptor $password_fd is not open"
    IFS= read -r password <&"$password_fd" || true
  elif [ -t 0 ]; then
    IFS= read -rs -p "make-release.sh: the password of the code-signing key (empty: none): " password
    echo >&2
  fi
  # A file written on Windows ends its line with CR LF.
  password=${password%$'\r'}
  (
    umask 077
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
  elif [[ $sign_key == pkcs11:* ]]; then
    openssl x509 -in "$cert" -out "$stage/secret/signer.pem" 2>/dev/null ||
      fail "$cert is not a PEM certificate"
    # The token's key signs a probe, which the certificate's public key must verify: that proves
    # the PIN and that the key is the certificate's, without the key ever leaving the token.
    engine_dir=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')
    pkcs11_engine=$engine_dir/pkcs11.so
    [ -f "$pkcs11_engine" ] ||
      fail "no PKCS#11 engine for OpenSSL at $pkcs11_engine (Debian: libengine-pkcs11-openssl)"
    openssl rand -out "$stage/secret/probe" 32
    PKCS11_MODULE_PATH=$pkcs11_module openssl dgst -sha256 -engine pkcs11 -keyform engine \
      -sign "$sign_key" "${ssl_pass[@]}" -out "$stage/secret/probe.sig" "$stage/secret/probe" \
      >"$stage/secret/probe.log" 2>&1 ||
      fail "the key $sign_key cannot be used with the PIN given (a wrong PIN, or no such key on the token)"
    openssl x509 -in "$stage/secret/signer.pem" -noout -pubkey >"$stage/secret/public.pem"
    key_public=$(openssl pkey -pubin -in "$stage/secret/public.pem" -pubout)
    openssl dgst -sha256 -verify "$stage/secret/public.pem" -signature "$stage/secret/probe.sig" \
      "$stage/secret/probe" >/dev/null 2>&1 || key_public=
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
  if [ $allow_expiring = 0 ] && ! openssl x509 -in "$signer" -noout -checkend $((30 * 86400)) >/dev/null; then
    fail "the certificate expires within 30 days ($(openssl x509 -in "$signer" -noout -enddate | sed 's/^notAfter=//')): $subject; --allow-expiring-certificate signs anyway"
  fi
  # The publisher, as Windows' prompts show the signer: the subject's common name, else its
  # organisation. The installed-programs entry, the MSI package's manufacturer and the program's
  # version resource (scripts/release.sh builds it so) name the same.
  publisher=$(openssl x509 -in "$signer" -noout -subject -nameopt multiline,utf8,-esc_msb |
    sed -n 's/^ *commonName *= //p' | head -1)
  [ -n "$publisher" ] || publisher=$(openssl x509 -in "$signer" -noout -subject \
    -nameopt multiline,utf8,-esc_msb | sed -n 's/^ *organizationName *= //p' | head -1)
  [ -n "$publisher" ] || fail "the certificate's subject names no organisation or common name"
  if [ $check_only = 1 ]; then
    echo "make-release.sh: the code-signing certificate and key of $publisher are usable"
    echo "publisher: $publisher"
    exit 0
  fi
  export DOVRA_AUTHENTICODE_PASSFILE=$passfile
  if [ -n "$pkcs12" ]; then
    export DOVRA_AUTHENTICODE_PKCS12=$pkcs12
  else
    export DOVRA_AUTHENTICODE_CERT=$cert DOVRA_AUTHENTICODE_KEY=$sign_key
    if [[ $sign_key == pkcs11:* ]]; then
      export DOVRA_AUTHENTICODE_PKCS11_MODULE=$pkcs11_module
    fi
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
# The loader ships as Microsoft made it: its SHA-256 is the one pinned beside the vendored SDK. A
# signature check would not do: anyone can re-sign a changed file with a certificate of their own
# that names any company.
pin_file=$root/third_party/webview2/README.md
pinned=$(sed -n 's/^| `x64\/WebView2Loader\.dll` [^|]*| \([0-9a-f]\{64\}\) |$/\1/p' "$pin_file")
[ ${#pinned} = 64 ] || fail "no SHA-256 of x64/WebView2Loader.dll in $pin_file"
loader_sum=$(sha256sum <"$loader" | cut -d' ' -f1)
[ "$loader_sum" = "$pinned" ] ||
  fail "$loader is not the WebView2 loader pinned in third_party/webview2/README.md: its SHA-256 is $loader_sum, not $pinned"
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
  echo "make-release.sh: UNSIGNED (--unsigned): the program and the installers are not Authenticode-signed; release.json says so"
  sign() { :; }
fi

# The loader is never signed here: it keeps Microsoft's signature (its bytes are pinned above).
cp "$loader" "$stage/WebView2Loader.dll"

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
  nsis_signing=(-DUNINSTALLER_SIGN="\"$authenticode\" sign" -DSIGNER="$(nsis_text "$publisher")"
    -DPUBLISHER="$(nsis_text "$publisher")")
fi
# makensis keeps its temporary files in TMPDIR: in the stage, so that a failure leaves none behind.
mkdir "$stage/tmp"
TMPDIR=$stage/tmp TMP=$stage/tmp TEMP=$stage/tmp makensis -V2 -DVERSION="$version" -DPROGRAM="$stage/nsis/dovra.exe" \
  -DLOADER="$stage/WebView2Loader.dll" -DICON="$root/config/icons/icon.ico" \
  -DOUTFILE="$stage/$nsis" -DIDENTIFIER="$identifier" "${nsis_signing[@]}" "$here/dovra.nsi"
sign "$stage/$nsis"

# ---- MSI package -------------------------------------------------------------------------------
# wixl takes its sources relative to the folder it runs in. Then what wixl cannot express, each
# change checked in the package's tables afterwards (msibuild reports no error for an UPDATE that
# matches no row):
# - the old version is removed right after InstallInitialize, inside the installation's
#   transaction: a failed or cancelled update rolls the removal back and leaves the old version;
# - the launch action starts the whole command line "[#DovraExe]" [LAUNCHAPPARGS] in INSTALLDIR
#   (type 34 + 64 asynchronous + 128 no wait);
# - when no registry search (dovra.wxs) found the WebView2 runtime, WEBVIEW2_MISSING is set to the
#   sentence that says so (type 51, in both sequences, before the launch conditions): msiexec's
#   log shows the property's value, and dovra.wxs's launch condition stops a full-interface
#   installation with the sentence unless INSTALL_WITHOUT_WEBVIEW2 is set;
# - the dovra: link registration that the program makes (HKCU\Software\Classes\dovra) is deleted
#   when the program's component is removed (a Registry row named "-"), but not while a newer
#   package removes this one in an update (RemoveRegistryValues skipped then: the new version
#   writes the same values again), so that an update keeps the user's links working.
cp "$stage/WebView2Loader.dll" "$stage/msi/"
cp "$root/config/icons/icon.ico" "$here/dovra.wxs" "$stage/msi/"
runtime_missing="Dovra needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer; you can get it from https://developer.microsoft.com/microsoft-edge/webview2/."
(cd "$stage/msi" && wixl -a x64 -D Version="$version" -D Program=dovra.exe \
  -D Loader=WebView2Loader.dll -D Icon=icon.ico -D Signer="${publisher:-}" \
  -D Manufacturer="${publisher:-dovra}" \
  -D RuntimeMissing="$runtime_missing" -D Identifier="$identifier" -o "../$msi" dovra.wxs)
# The condition under which the runtime counts as missing (dovra.wxs's searches).
missing='NOT REMOVE AND NOT ((WEBVIEW2_MACHINE AND WEBVIEW2_MACHINE <> "0.0.0.0") OR (WEBVIEW2_MACHINE32 AND WEBVIEW2_MACHINE32 <> "0.0.0.0") OR (WEBVIEW2_USER AND WEBVIEW2_USER <> "0.0.0.0"))'
q() { msibuild "$stage/$msi" -q "$1"; }
q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 1501 WHERE \`Action\` = 'RemoveExistingProducts'"
q "UPDATE \`CustomAction\` SET \`Type\` = 226, \`Source\` = 'INSTALLDIR', \`Target\` = '\"[#DovraExe]\" [LAUNCHAPPARGS]' WHERE \`Action\` = 'LaunchDovra'"
q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('NoteMissingWebView2Runtime', 51, 'WEBVIEW2_MISSING', '$runtime_missing')"
q "INSERT INTO \`Registry\` (\`Registry\`, \`Root\`, \`Key\`, \`Name\`, \`Component_\`) VALUES ('DovraLinkRegistration', 1, 'Software\\Classes\\dovra', '-', 'Program')"
q "UPDATE \`InstallExecuteSequence\` SET \`Condition\` = 'NOT UPGRADINGPRODUCTCODE' WHERE \`Action\` = 'RemoveRegistryValues'"
for table in InstallUISequence InstallExecuteSequence; do
  q "INSERT INTO \`$table\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('NoteMissingWebView2Runtime', '$missing', 60)"
done
# The rows as they must now be (tab-separated, as msiinfo exports them).
expect_row() {
  msiinfo export "$stage/$msi" "$1" | tr -d '\r' | grep -qxF -- "$2" ||
    fail "the MSI package's $1 table has no row '$2' (msiinfo export $msi $1)"
}
expect_row InstallExecuteSequence $'InstallInitialize\t\t1500'
expect_row InstallExecuteSequence $'RemoveExistingProducts\t\t1501'
expect_row CustomAction $'LaunchDovra\t226\tINSTALLDIR\t"[#DovraExe]" [LAUNCHAPPARGS]\t'
expect_row CustomAction "NoteMissingWebView2Runtime"$'\t51\tWEBVIEW2_MISSING\t'"$runtime_missing"$'\t'
expect_row Registry $'DovraLinkRegistration\t1\tSoftware\\Classes\\dovra\t-\t\tProgram'
expect_row InstallExecuteSequence $'RemoveRegistryValues\tNOT UPGRADINGPRODUCTCODE\t2600'
expect_row InstallUISequence "NoteMissingWebView2Runtime"$'\t'"$missing"$'\t60'
expect_row InstallExecuteSequence "NoteMissingWebView2Runtime"$'\t'"$missing"$'\t60'
# No script action at all (base types 5 and 6: JScript and VBScript, in any source).
msiinfo export "$stage/$msi" CustomAction | tr -d '\r' | awk -F'\t' 'NR > 3 && ($2 % 8 == 5 || $2 % 8 == 6)' |
  grep -q . && fail "the MSI package has a script custom action"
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
# it gets the NSIS installer, the kind the program is built with. An unsigned release says so in
# "authenticode", which a signed one does not have.
python3 - "$stage" "$version" "$notes" "$date" "$url" "$nsis" "$msi" "$unsigned" \
  >"$stage/release.json" <<'PY'
import base64, json, sys
stage, version, notes, date, url, nsis, msi, unsigned = sys.argv[1:]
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
if unsigned == "1":
    document["authenticode"] = "unsigned"
json.dump(document, sys.stdout, indent=2, ensure_ascii=False)
sys.stdout.write("\n")
PY

mkdir -p "$out"
mv "$stage/$nsis" "$stage/$nsis.sig" "$stage/$msi" "$stage/$msi.sig" "$stage/release.json" "$out/"
if [ $signing = 1 ]; then
  echo "make-release.sh: Dovra $version in $out: $nsis, $msi, their signatures, release.json"
else
  echo "make-release.sh: Dovra $version UNSIGNED in $out: $nsis, $msi, their minisign signatures, release.json (\"authenticode\": \"unsigned\")"
fi
