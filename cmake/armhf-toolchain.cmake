# Cross build for 32-bit ARM Linux (hard float) with Debian's
# g++-arm-linux-gnueabihf; test programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VYRBINLOG_ARMHF_TRIPLE arm-linux-gnueabihf)
set(VYRBINLOG_ARMHF_SYSROOT /usr/${VYRBINLOG_ARMHF_TRIPLE})

set(CMAKE_C_COMPILER ${VYRBINLOG_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VYRBINLOG_ARMHF_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${VYRBINLOG_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-arm finds the ARM dynamic loader and libc in the cross sysroot.
find_program(VYRBINLOG_QEMU_ARM qemu-arm)
if(VYRBINLOG_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VYRBINLOG_QEMU_ARM} -L ${VYRBINLOG_ARMHF_SYSROOT})
endif()

# GCC notes an ABI change of GCC 7.1 on every std::vector use; nothing here
# mixes code built by older compilers.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
