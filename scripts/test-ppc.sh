#!/bin/sh
# The flash layer and its tests built for the appliance's processor (32-bit
# big-endian PowerPC) and run under qemu-user: byte order and request values
# as the board sees them. Only the flash subset: ICU is not built for it.
set -eu
cd "$(dirname "$0")/.."

scripts/install-packages.sh cmake ninja-build g++-powerpc-linux-gnu qemu-user libgtest-dev

BUILD_DIR=${BUILD_DIR:-build-ppc}
echo "== tests (32-bit big-endian PowerPC, under qemu-ppc)"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-gnu.cmake -DVELQ_FLASH_ONLY=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
# The toolchain file names qemu-ppc as the emulator: ctest runs every test
# binary (and the test discovery) through it.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
