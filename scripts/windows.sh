#!/usr/bin/env bash
# The Windows build: a mingw-w64 cross build whose tests run under wine.
#   scripts/windows.sh            install what is missing, cross-build the dependencies once,
#                                 build build-win/ and run its tests under wine
#   scripts/windows.sh --build    the same without running the tests
#   scripts/windows.sh --deps     only the packages and the program's dependencies (for
#                                 scripts/release.sh)
# DOVRA_WIN_CACHE (default /var/cache/dovra-win, or ~/.cache/dovra-win when /var/cache is not
# writable) holds the dependency sources, their static builds (prefix/) and the private wine
# prefix; it lives outside the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/lib/windows-cache.sh
jobs=${DOVRA_JOBS:-2}
run_tests=1
[ "${1:-}" = --build ] && run_tests=0

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# ---- packages ---------------------------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev
  autoconf automake libtool make pkg-config dpkg-dev cmake ninja-build googletest libfmt-dev
  nlohmann-json3-dev libasio-dev clang-format icoutils python3-pefile nsis wixl msitools minisign
  osslsigncode openssl softhsm2 libengine-pkcs11-openssl
  xvfb brotli python3
  # The stand-in runtime's engine (tests/shell/win32/webview2_engine/): no npm package.
  chromium nodejs)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

mkdir -p "$cache"
toolchain=$root/cmake/mingw-w64.cmake
host=x86_64-w64-mingw32

# ---- dependencies, built once -----------------------------------------------------------------
# Fetches Debian's source packages named into folder $1 and unpacks them there, through a private
# deb-src list: the system's apt configuration stays as it is.
fetch_sources() {
  local into=$1 apt=$cache/apt
  shift
  mkdir -p "$apt/lists/partial"
  cat >"$apt/sources.list" <<'LIST'
deb-src http://deb.debian.org/debian bookworm main
LIST
  local apt_opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State::Lists="$apt/lists")
  apt-get "${apt_opts[@]}" update
  (cd "$into" && apt-get "${apt_opts[@]}" source --download-only "$@")
  (cd "$into" && for dsc in *.dsc; do dpkg-source -x "$dsc"; done)
}

# Debian ships no mingw builds of libsodium, brotli or libzip: they are built from Debian's own
# source packages (with Debian's patches) as static libraries. Header-only libraries and
# GoogleTest come from the Debian packages installed above.
build_deps() {
  local src=$cache/src
  rm -rf "$src" "$prefix"
  mkdir -p "$src" "$prefix/include" "$prefix/lib"
  fetch_sources "$src" libsodium brotli/bookworm libzip

  # libsodium: Debian's source has no configure script.
  (cd "$src"/libsodium-*/ && autoreconf -fi >/dev/null &&
    ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static >/dev/null &&
    make -j"$jobs" >/dev/null && make install >/dev/null)

  # brotli: upstream installs DLL import libraries under the plain names; the static ones are
  # installed by hand instead.
  local brotli=("$src"/brotli-*/)
  cmake -S "${brotli[0]}" -B "$src/brotli-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBROTLI_DISABLE_TESTS=ON >/dev/null
  cmake --build "$src/brotli-build" -j"$jobs" --target brotlicommon-static brotlidec-static \
    brotlienc-static >/dev/null
  for lib in common dec enc; do
    cp "$src/brotli-build/libbrotli$lib-static.a" "$prefix/lib/libbrotli$lib.a"
  done
  cp -r "${brotli[0]}/c/include/brotli" "$prefix/include/"

  # libzip: static, zlib from libz-mingw-w64-dev given as the static library.
  local libzip=("$src"/libzip-*/)
  cmake -S "${libzip[0]}" -B "$src/libzip-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DZLIB_LIBRARY=/usr/$host/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$host/include \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF >/dev/null
  cmake --build "$src/libzip-build" -j"$jobs" >/dev/null
  cmake --install "$src/libzip-build" >/dev/null

  # GoogleTest from Debian's sources.
  cmake -S /usr/src/googletest -B "$src/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$src/googletest-build" -j"$jobs" >/dev/null
  cmake --install "$src/googletest-build" >/dev/null

  # Header-only libraries: fmt (used header-only here), nlohmann-json, asio.
  cp -r /usr/include/fmt /usr/include/nlohmann /usr/include/asio /usr/include/asio.hpp \
    "$prefix/include/"
  mkdir -p "$prefix/lib/cmake/fmt" "$prefix/lib/cmake/nlohmann_json"
  cat >"$prefix/lib/cmake/fmt/fmt-config.cmake" <<'CFG'
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include"
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
CFG
  local json_version
  json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev | sed 's/-.*//')
  cat >"$prefix/lib/cmake/nlohmann_json/nlohmann_json-config.cmake" <<'CFG'
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include")
endif()
CFG
  cat >"$prefix/lib/cmake/nlohmann_json/nlohmann_json-config-version.cmake" <<CFG
set(PACKAGE_VERSION "$json_version")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
CFG
  rm -rf "$src"/*-build
  touch "$prefix/.complete"
}

# OpenSSL, for the tests alone: the test server's HTTPS and its certificates. The program speaks
# TLS through WinHTTP and links none of it. A step of its own, so that a cache made before it
# gains it without being built again.
build_openssl() {
  local src=$cache/src-openssl
  rm -rf "$src"
  mkdir -p "$src"
  fetch_sources "$src" openssl
  (cd "$src"/openssl-*/ &&
    CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres ./Configure mingw64 \
      --prefix="$prefix" --libdir=lib no-shared no-tests no-dso no-engine no-legacy >/dev/null &&
    make -j"$jobs" build_libs >/dev/null && make install_dev >/dev/null)
  rm -rf "$src"
  touch "$prefix/.openssl-complete"
}

if [ ! -e "$prefix/.complete" ]; then
  start=$SECONDS
  build_deps
  echo "windows.sh: dependencies built in $((SECONDS - start)) s into $prefix"
fi
# The release step builds the program alone: it needs no test dependency.
[ "${1:-}" = --deps ] && exit 0
if [ ! -e "$prefix/.openssl-complete" ]; then
  start=$SECONDS
  build_openssl
  echo "windows.sh: OpenSSL for the tests built in $((SECONDS - start)) s into $prefix"
fi

# ---- the build --------------------------------------------------------------------------------
export WINEPREFIX=$cache/wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Optimised as the Linux build, but without debug information: nobody debugs these executables
# under wine, and leaving it out saves a quarter of the build.
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DDOVRA_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DDOVRA_BENCH=OFF -DDOVRA_WERROR=ON >/dev/null
# A persistent wine server for the build's test listings and the tests: otherwise every wine
# process starts one and waits for it on exit, and one that starts while the last one stops can
# fail. One already running for this prefix is used as it is.
#
# The wine server's desktop (explorer.exe /desktop) takes its window system from the program that
# starts it, and the server closes it a few seconds after its last program has ended; the next
# program then starts it again on its own display. Were that a test's private Xvfb (with_display.sh),
# the desktop would lose its display when that test ends, and the programs of the tests running
# beside it could hang. So the whole run has a private Xvfb of its own, made before the server,
# and a program that waits on it for the whole run (a cmd.exe reading a pipe kept open here), so
# that the desktop is started once, on that display, and stays.
source scripts/lib/xvfb.sh
start_private_xvfb
export DISPLAY=$display
own_server=0
desktop_holder=
cleanup() {
  [ -z "$desktop_holder" ] || exec {desktop_holder}>&-
  [ $own_server = 0 ] || wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
if [ ! -e "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
fi
wineserver -p 2>/dev/null && own_server=1
# The first program of a new server session starts wine's own services; doing that first keeps
# two programs that start together from waiting on each other's start-up.
timeout 300 wine cmd.exe /c exit >/dev/null 2>&1 || true
exec {desktop_holder}> >(exec wine cmd.exe >/dev/null 2>&1)
start=$SECONDS
cmake --build build-win -j"$jobs"
echo "windows.sh: build took $((SECONDS - start)) s"
[ $run_tests = 1 ] || exit 0

# ---- tests under wine -------------------------------------------------------------------------
cd build-win
# Under load wine now and then ends a test process at start, before the test prints anything
# (seen once in about 3000 runs); a test that fails twice is a real failure.
ctest --output-on-failure -j"$jobs" --timeout 600 --repeat until-pass:2
