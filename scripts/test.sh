#!/bin/sh
# Set-up, build and every test: the suite with g++, the suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer (clang), the flash tests
# built for PowerPC under qemu, then each fuzz target replaying its stored
# corpus and a fixed number of inputs from a fixed seed (scripts/test-fuzz.sh),
# so that a commit always gets the same verdict.
set -eu
cd "$(dirname "$0")/.."

JOBS=$(nproc)

scripts/bootstrap.sh

echo "== tests (g++)"
ctest --test-dir build --output-on-failure -j "$JOBS"

echo "== tests (clang, ASan + UBSan) and fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DVELQ_SANITIZE=ON -DVELQ_FUZZ=ON -DVELQ_BENCH=OFF >/dev/null
cmake --build build-asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$JOBS"

scripts/test-ppc.sh

scripts/test-fuzz.sh
echo "== all tests passed"
