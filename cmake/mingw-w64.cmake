# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads variant):
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DDOVRA_WIN_PREFIX=<folder with the cross-built dependencies>
# Everything links statically (libgcc, libstdc++, winpthread), so the executables import only
# system DLLs. scripts/windows.sh prepares the dependency folder and uses this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DOVRA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DOVRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DOVRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DOVRA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${DOVRA_MINGW_TRIPLE}-gcc-ar-posix)
set(CMAKE_RANLIB ${DOVRA_MINGW_TRIPLE}-gcc-ranlib-posix)

# The dependency folder is passed on to try_compile projects as well.
set(DOVRA_WIN_PREFIX "$ENV{DOVRA_WIN_PREFIX}" CACHE PATH "Cross-built Windows dependencies")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DOVRA_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${DOVRA_MINGW_TRIPLE})
if(DOVRA_WIN_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${DOVRA_WIN_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} "${DOVRA_WIN_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level (SHGetKnownFolderPath, BCryptGenRandom, GetFinalPathNameByHandleW).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Test executables run under wine on the build machine, through a wrapper that tries the
# build-time test listings again when wine fails to start them.
find_program(DOVRA_WINE NAMES wine wine-stable wine64)
if(DOVRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-emulator.sh ${DOVRA_WINE})
endif()
