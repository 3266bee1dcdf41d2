# Cross-compiles for 32-bit ARM Linux, hard-float (ARMv7), with Debian's cross
# compiler (g++-arm-linux-gnueabihf).  velkor links fully static, so it needs
# nothing of the target's system at run time; the tests are linked static
# too.  File offsets are 64-bit as on every build (_FILE_OFFSET_BITS=64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config looks at this processor's libraries only, never the host's: a
# GTK 3 of the host must not be taken for one of the target.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# This build's programs run under qemu's user-mode emulator here.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)

# GCC notes each call whose passing of a structure changed in GCC 7.1: that
# concerns code built by older compilers, which nothing here links with.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
