# 64-bit Windows (x86-64) with Debian's mingw-w64 cross compiler, posix thread model
# (g++-mingw-w64-x86-64-posix; bcsp.dll with the win32 model, g++-mingw-w64-x86-64-win32); the
# programs run under Wine (wine64).
#   cmake -S . -B build/mingw64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw64.cmake
set(BCSP_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw_common.cmake)
