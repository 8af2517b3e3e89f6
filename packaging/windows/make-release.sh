#!/usr/bin/env bash
# Makes the Windows release of a built dovra.exe: the NSIS installer and the MSI package, their
# minisign signatures and the release document that the update server answers.
#
#   packaging/windows/make-release.sh --program PATH/dovra.exe --version X.Y.Z \
#       --key SECRET.key --pubkey PUBLIC.pub --url BASE_URL --out FOLDER \
#       [--notes TEXT | --notes-file FILE] [--date RFC3339]
#
# --version must be the program's own (its version resource is checked). --key is the packager's
# minisign secret key (minisign asks for its password when it has one); --pubkey the public key
# the program carries, against which every signature is checked once made. --url is where the
# update server serves the installers: the document names BASE_URL/<file>. The date defaults to
# now (UTC). FOLDER receives:
#   Dovra-X.Y.Z-x86_64-setup.exe (.sig)   the NSIS installer, its program marked "nsis"
#   Dovra-X.Y.Z-x86_64.msi (.sig)         the MSI package, its program marked "msi"
#   release.json                          the release document
# Needs makensis, wixl and msibuild (msitools), minisign and python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

usage() {
  sed -n '4,8p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
program= version= key= pubkey= url= out= notes= notes_file= date=
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --program) program=$2 ;;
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
[ -n "$program" ] && [ -n "$version" ] && [ -n "$key" ] && [ -n "$pubkey" ] && [ -n "$url" ] &&
  [ -n "$out" ] || usage
fail() {
  echo "make-release.sh: $*" >&2
  exit 1
}

# An MSI package's version has at most 255 for its first two numbers and 65535 for the third,
# and compares only these three: the release version is exactly that, so both installers agree.
number='(0|[1-9][0-9]{0,4})'
[[ $version =~ ^$number\.$number\.$number$ ]] || fail "the version must be MAJOR.MINOR.PATCH: '$version'"
((BASH_REMATCH[1] <= 255 && BASH_REMATCH[2] <= 255 && BASH_REMATCH[3] <= 65535)) ||
  fail "an MSI version allows at most 255.255.65535: '$version'"
[[ $url =~ ^https?://[^/]+ ]] || fail "the base URL must be an absolute http(s) URL: '$url'"
[ -f "$program" ] || fail "no such program: $program"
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
mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
nsis=Dovra-$version-x86_64-setup.exe
msi=Dovra-$version-x86_64.msi

# NSIS installer: the program marked as installed by NSIS.
mkdir "$stage/nsis"
cp "$program" "$stage/nsis/dovra.exe"
"$root/scripts/set-installer-kind.sh" "$stage/nsis/dovra.exe" nsis
makensis -V2 -DVERSION="$version" -DPROGRAM="$stage/nsis/dovra.exe" \
  -DICON="$root/config/icons/icon.ico" -DOUTFILE="$stage/$nsis" -DIDENTIFIER="$identifier" \
  "$here/dovra.nsi"

# MSI package: wixl takes its sources relative to the folder it runs in. Then two changes that
# wixl cannot express: the old version is removed right after InstallValidate (before anything
# new is installed), and the launch action starts the whole command line "[#DovraExe]"
# [LAUNCHAPPARGS] in INSTALLDIR (type 34 + 64 asynchronous + 128 no wait).
mkdir "$stage/msi"
cp "$program" "$stage/msi/dovra.exe"
"$root/scripts/set-installer-kind.sh" "$stage/msi/dovra.exe" msi
cp "$root/config/icons/icon.ico" "$here/dovra.wxs" "$stage/msi/"
(cd "$stage/msi" && wixl -a x64 -D Version="$version" -D Program=dovra.exe -D Icon=icon.ico \
  -o "../$msi" dovra.wxs)
msibuild "$stage/$msi" -q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 1401 WHERE \`Action\` = 'RemoveExistingProducts'"
msibuild "$stage/$msi" -q "UPDATE \`CustomAction\` SET \`Type\` = 226, \`Source\` = 'INSTALLDIR', \`Target\` = '\"[#DovraExe]\" [LAUNCHAPPARGS]' WHERE \`Action\` = 'LaunchDovra'"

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

mv "$stage/$nsis" "$stage/$nsis.sig" "$stage/$msi" "$stage/$msi.sig" "$stage/release.json" "$out/"
echo "make-release.sh: Dovra $version in $out: $nsis, $msi, their signatures, release.json"
