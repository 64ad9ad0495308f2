# 32-bit Windows (i686) with Debian's mingw-w64 cross compiler, posix thread model
# (g++-mingw-w64-i686-posix; bcsp.dll with the win32 model, g++-mingw-w64-i686-win32). Its
# programs need 32-bit Wine (wine32:i386), which a 64-bit-only Wine cannot start; without it
# the build is checked but not run (scripts/test.sh).
#   cmake -S . -B build/mingw32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw32.cmake
set(BCSP_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw_common.cmake)
