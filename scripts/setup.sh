#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Idempotent: when every package is present it returns at once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libwebkit2gtk-4.1-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsodium-dev libzip-dev
  libbrotli-dev brotli zlib1g-dev libicu-dev libasio-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev clang-format
  xvfb xauth xdotool imagemagick x11-apps x11-utils libx11-dev dbus-x11 webkit2gtk-driver
  minisign nsis wixl zip unzip icoutils python3 openssl ca-certificates
  desktop-file-utils appstream dpkg-dev
  libglib2.0-dev libglib2.0-bin xdg-utils
  chromium
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "setup: installing ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
