#!/bin/sh
# Set-up, build and every test: the suite with g++, the suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer (clang), the flash tests
# built for PowerPC under qemu, then each fuzz target for a short, fixed time.
set -eu
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${FUZZ_SECONDS:-20}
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

for target in build-asan/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus=build-asan/fuzz-corpus/$name
    log=build-asan/fuzz-corpus/$name.log
    mkdir -p "$corpus" "fuzz/seeds/$name"
    echo "== $name (${FUZZ_SECONDS}s)"
    if ! "$target" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -timeout=10 -rss_limit_mb=1024 \
        -print_final_stats=1 "$corpus" "fuzz/seeds/$name" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "== $name found a fault (log: $log)" >&2
        exit 1
    fi
    grep -E '^stat::number_of_executed_units' "$log" || true
done
echo "== all tests passed"
