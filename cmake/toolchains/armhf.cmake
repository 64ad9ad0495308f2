# 32-bit ARM (armhf, hard-float EABI) with Debian's cross compiler (g++-arm-linux-gnueabihf);
# the binaries run under qemu-user with the cross packages as their root. ctest and test
# discovery go through CMAKE_CROSSCOMPILING_EMULATOR, so no binfmt registration is needed.
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake -DBCSP_BUILD_BENCH=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(BCSP_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${BCSP_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BCSP_CROSS_TRIPLE}-g++)
set(BCSP_CROSS_ROOT /usr/${BCSP_CROSS_TRIPLE})

find_program(BCSP_QEMU_ARM NAMES qemu-arm qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${BCSP_QEMU_ARM} -L ${BCSP_CROSS_ROOT})

# Libraries only from the target's root; headers also from the build machine, for header-only
# packages such as CLI11; programs (pkg-config, nm) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${BCSP_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
# Packages too from both: a host project finds an installed libbcsp through CMAKE_PREFIX_PATH.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
