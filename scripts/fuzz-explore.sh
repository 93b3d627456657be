#!/bin/sh
# Longer fuzzing by hand, outside the test command: each fuzz target (or the
# one named) runs for SECONDS with a random seed, from its stored corpus,
# fuzz/seeds/<target>/, and a scratch corpus kept between runs in
# build-asan/fuzz-explore/<target>/corpus, so a later run goes on from what
# the earlier ones reached. The stored corpus is only read.
#
#   scripts/fuzz-explore.sh SECONDS [TARGET]
#
# At the end it lists what each target found: an input that made it fail
# (a fault to mend; with the fix it joins the stored corpus as a regression
# case, which the test command then replays on every run), and the command
# that adds the scratch inputs that reach new code to the stored corpus.
# Exit status 0 when no target failed, 1 when one did, 2 on a bad command line.
set -eu
cd "$(dirname "$0")/.."

usage() {
    echo "usage: $0 SECONDS [TARGET]   (TARGET: a name of build-asan/fuzz/, e.g. fuzz_netbkp)" >&2
    exit 2
}
if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
seconds=$1
case $seconds in '' | *[!0-9]* | 0) usage ;; esac

BUILD=build-asan
if [ $# -eq 2 ]; then
    names=$2
else
    names=$(find fuzz -maxdepth 1 -name 'fuzz_*.cpp' | sed 's|^fuzz/||; s/\.cpp$//' | LC_ALL=C sort)
fi

# The fuzz targets alone, built as the test command builds them.
if [ ! -f "$BUILD/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DVELQ_SANITIZE=ON -DVELQ_FUZZ=ON -DVELQ_BENCH=OFF >/dev/null
fi
build_targets=
for name in $names; do build_targets="$build_targets --target $name"; done
# shellcheck disable=SC2086
cmake --build "$BUILD" -j "$(nproc)" $build_targets

failed=
report=
for name in $names; do
    target=$BUILD/fuzz/$name
    [ -x "$target" ] || { echo "no fuzz target $target" >&2; exit 2; }
    dir=$BUILD/fuzz-explore/$name
    seeds=fuzz/seeds/$name
    mkdir -p "$dir/corpus" "$seeds"
    before=$(find "$dir/corpus" -type f | wc -l)
    echo "== $name (${seconds}s)"
    # The scratch corpus comes first: libFuzzer writes what it finds there.
    if "$target" -max_total_time="$seconds" -max_len=4096 -timeout=60 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "$seeds" >"$dir/log" 2>&1; then
        :
    else
        failed="$failed $name"
        tail -n 30 "$dir/log"
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$dir/log" || true
    after=$(find "$dir/corpus" -type f | wc -l)
    report="$report
$name: $((after - before)) new inputs in $dir/corpus ($after in all), log $dir/log"
    for found in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*; do
        [ -f "$found" ] || continue
        report="$report
  FOUND $found
    again:   $target $found
    once mended, keep it with the fix: cp $found $seeds/<what-it-shows>"
    done
done

echo
echo "== what the exploration found$report"
cat <<EOF

To keep the scratch inputs that reach code the stored corpus does not, as
cases the test command replays (only those are copied):
    $BUILD/fuzz/TARGET -merge=1 fuzz/seeds/TARGET $BUILD/fuzz-explore/TARGET/corpus
and commit them (their hash names will do; an input that showed a fault gets
a name that says what it shows).
EOF
if [ -n "$failed" ]; then
    echo "== failed:$failed" >&2
    exit 1
fi
