# i386 (32-bit x86) with clang -m32 and Debian's 32-bit library packages (libc6-dev-i386,
# lib32stdc++-12-dev), which unlike gcc-multilib can be installed beside the ARM cross compiler.
# The binaries run natively on an x86-64 kernel, so no emulator is needed.
#   cmake -S . -B build/i386 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i386.cmake -DBCSP_BUILD_BENCH=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)

# The kernel headers' asm/ directory is only reachable for 32-bit builds through gcc-multilib's
# /usr/include/asm link, which conflicts with the ARM cross compiler. The x86 asm headers serve
# both word sizes, so a directory holding just that link stands in for it.
set(BCSP_I386_ASM_DIR ${CMAKE_BINARY_DIR}/i386-include)
if(NOT EXISTS ${BCSP_I386_ASM_DIR}/asm)
  file(MAKE_DIRECTORY ${BCSP_I386_ASM_DIR})
  file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm ${BCSP_I386_ASM_DIR}/asm SYMBOLIC)
endif()
set(CMAKE_C_FLAGS_INIT "-m32 -idirafter ${BCSP_I386_ASM_DIR}")
set(CMAKE_CXX_FLAGS_INIT "-m32 -idirafter ${BCSP_I386_ASM_DIR}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
