#!/bin/sh
# Makes, into folder $1, the keys and signatures that minisign_test.cpp makes for itself when
# the minisign tool can run beside the tests; builds whose tests run elsewhere (Windows, under
# wine) make them on the build machine with this script instead.
set -eu
dir=$1
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
for name in main other; do
  minisign -G -W -p "$name.pub" -s "$name.key" </dev/null >/dev/null
done
sign() {
  minisign -S -s main.key -m "$1" -x "$1.prehashed" -t "$2" </dev/null >/dev/null
  minisign -S -l -s main.key -m "$1" -x "$1.pure" -t "$2" </dev/null >/dev/null
}
printf 'release package contents\n\001\002\377' >package
: >empty
sign package "$(printf 'timestamp:1700000000\tfile:dovra-setup.exe caf\303\251 \342\234\223 \360\237\232\200')"
sign empty "empty file"
