#!/bin/sh
# Installs what the build needs from Debian's packages (when missing), then
# configures and builds the project in build/.
set -eu
cd "$(dirname "$0")/.."

scripts/install-packages.sh build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev \
    libicu-dev libcrypt-dev nettle-dev libgtest-dev libgmock-dev libbenchmark-dev \
    postgresql

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR"
