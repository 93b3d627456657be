#!/bin/sh
# The fuzz stage of the test command: each fuzz target of build-asan/fuzz/
# (or those named) replays its stored corpus, fuzz/seeds/<target>/, and then
# tries a fixed number of inputs made from it with a fixed random seed, so the
# same commit always gives the same verdict. Longer exploration, which may
# find something new on each run, is scripts/fuzz-explore.sh.
#
#   scripts/test-fuzz.sh [TARGET...]
#
# Exit status 0 when every target passed, 1 at the first that failed.
set -eu
cd "$(dirname "$0")/.."

BUILD=build-asan
# Inputs tried after the replay, per target, and the random seed.
RUNS=10000
SEED=21

# Only what the input decides may steer the run: comparison-guided mutation
# takes its words from values the target compared, and those include process
# ids, times, addresses and the random name of a target's scratch folder;
# reloading the corpus and purging the allocator go by the clock.
FIXED="-seed=$SEED -use_cmp=0 -reload=0 -purge_allocator_interval=-1"
# Limits that stop a hang or a runaway allocation, far from what a sound
# input needs even on a loaded machine.
LIMITS="-max_len=4096 -timeout=60 -rss_limit_mb=2048"

# Each target runs as process 2 of a process-id namespace of its own: the
# id goes into what the targets log and into file names, and its number of
# digits steers code paths.
if [ "$(id -u)" -eq 0 ]; then
    isolate="unshare --pid --fork --kill-child --mount-proc"
else
    isolate="unshare --map-current-user --pid --fork --kill-child --mount-proc"
fi
if ! $isolate true 2>/dev/null; then
    echo "note: '$isolate' is refused here; without it the counts may vary with the process id" >&2
    isolate=
fi

work=$BUILD/fuzz-gate
if [ $# -gt 0 ]; then
    targets=$(for name in "$@"; do echo "$BUILD/fuzz/$name"; done)
else
    targets=$(find "$BUILD/fuzz" -maxdepth 1 -type f -name 'fuzz_*' 2>/dev/null | LC_ALL=C sort)
fi
[ -n "$targets" ] || { echo "no fuzz targets in $BUILD/fuzz (build with -DVELQ_FUZZ=ON)" >&2; exit 1; }

for target in $targets; do
    [ -x "$target" ] || { echo "no fuzz target $target" >&2; exit 1; }
    name=$(basename "$target")
    seeds=fuzz/seeds/$name
    # A fresh scratch corpus: libFuzzer writes the inputs it finds into the
    # first corpus folder, never into the stored seeds, which it reads from a
    # list in name order (a folder's listing order is the file system's).
    rm -rf "${work:?}/$name"
    mkdir -p "$work/$name/corpus"
    list=$work/$name/seeds.list
    count=0
    if [ -d "$seeds" ]; then
        find "$seeds" -maxdepth 1 -type f | LC_ALL=C sort >"$list.lines"
        if grep -q , "$list.lines"; then
            echo "== $name: a file name in $seeds holds a comma" >&2
            exit 1
        fi
        count=$(wc -l <"$list.lines")
        paste -sd, "$list.lines" >"$list"
    fi
    inputs=
    if [ "$count" -gt 0 ]; then inputs="-seed_inputs=@$list"; fi
    log=$work/$name/log
    echo "== $name: $count stored inputs, then $RUNS more (seed $SEED)"
    # -runs counts the replay too.
    # shellcheck disable=SC2086
    if ! $isolate sh -c '"$@"; exit $?' sh "$target" $FIXED $LIMITS -runs=$((count + RUNS)) $inputs -print_final_stats=1 \
        -artifact_prefix="$work/$name/" "$work/$name/corpus" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "== $name found a fault (log: $log)" >&2
        for found in "$work/$name"/crash-* "$work/$name"/leak-* "$work/$name"/timeout-* "$work/$name"/oom-*; do
            [ -f "$found" ] || continue
            echo "   input: $found" >&2
            echo "   again: $target $found" >&2
            echo "   once mended, keep it as a regression case: cp $found $seeds/<what-it-shows>" >&2
        done
        exit 1
    fi
    # The counts, not the speed: they are the same on every run of a commit.
    sed -n 's/^#\([0-9]*\)[[:space:]]*DONE[[:space:]]*\(cov: [0-9]* ft: [0-9]* corp: [0-9]*\/[0-9]*[a-zA-Z]*\).*/   runs: \1 \2/p' "$log"
done
echo "== all fuzz targets passed"
