# Cross-compiling for 64-bit Arm Debian on an amd64 Debian machine, with Debian's cross toolchain
# (crossbuild-essential-arm64) and the :arm64 builds of the libraries (multiarch): scripts/package --arch arm64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries and their CMake packages come from /usr/lib/aarch64-linux-gnu; the headers are shared.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config, which FindOpenSSL asks first, looks at the arm64 libraries' files alone.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# What the Debian package names as its architecture.
set(VELTO_DEBIAN_ARCHITECTURE arm64)
