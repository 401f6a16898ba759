# Cross build for 32-bit ARM Linux (hard float) with Debian's
# g++-arm-linux-gnueabihf; test programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VYRBINLOG_ARMHF_TRIPLE arm-linux-gnueabihf)
set(VYRBINLOG_ARMHF_SYSROOT /usr/${VYRBINLOG_ARMHF_TRIPLE})

set(CMAKE_C_COMPILER ${VYRBINLOG_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VYRBINLOG_ARMHF_TRIPLE}-g++)

# Libraries the tool links (zlib, libzstd and the other decompressors) come
# from Debian's armhf packages, installed by multiarch beside the build
# machine's own (dpkg --add-architecture armhf; zlib1g-dev:armhf ...): their
# files are in /usr/lib/arm-linux-gnueabihf and /usr/include, so the build
# machine's root is searched too, in the armhf library directory only.
set(CMAKE_LIBRARY_ARCHITECTURE ${VYRBINLOG_ARMHF_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${VYRBINLOG_ARMHF_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the armhf packages' .pc files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VYRBINLOG_ARMHF_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# qemu-arm finds the ARM dynamic loader in the cross sysroot, and the loader
# takes libc, libstdc++ and libgcc_s from there too (LD_LIBRARY_PATH inside
# the emulated process), the same build as the loader: multiarch brings
# another armhf libc into /lib/arm-linux-gnueabihf, which the loader would
# search first and which does not go with the sysroot's loader. A library
# not in the sysroot (zlib, libzstd) the loader finds in the multiarch
# directory, qemu falling back to the path outside the sysroot.
find_program(VYRBINLOG_QEMU_ARM qemu-arm)
if(VYRBINLOG_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VYRBINLOG_QEMU_ARM} -L ${VYRBINLOG_ARMHF_SYSROOT}
      -E LD_LIBRARY_PATH=${VYRBINLOG_ARMHF_SYSROOT}/lib)
endif()

# GCC notes an ABI change of GCC 7.1 on every std::vector use; nothing here
# mixes code built by older compilers.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
