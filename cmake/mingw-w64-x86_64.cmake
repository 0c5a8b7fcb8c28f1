# SPDX-License-Identifier: GPL-3.0-or-later
# Cross build for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix,
# mingw-w64-tools). The posix flavour of the compiler gives std::thread and
# std::mutex through winpthreads; the C++ runtime, libgcc and winpthreads are
# linked statically, so that the .exe files run on a PC with nothing
# installed. The tests run under Wine (CMAKE_CROSSCOMPILING_EMULATOR).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(tivox_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${tivox_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tivox_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${tivox_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${tivox_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static takes winpthreads in as well; without it the programs would need
# libwinpthread-1.dll beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The tests run under Wine in a prefix of the build's own (made at the first
# run), without Wine's chatter.
find_program(TIVOX_WINE NAMES wine wine64)
if(TIVOX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all
      ${TIVOX_WINE})
endif()
