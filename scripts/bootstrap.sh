#!/bin/sh
# Set-up: installs what the build needs from Debian's packages (when
# missing; as root, with apt-get), then configures and builds the project in
# build/ (or $BUILD_DIR) with one job per core. Shows what it is doing (the
# packages being installed, the build's progress line); the whole output is
# kept in $BUILD_DIR/setup.log, and a failure prints its last lines.
set -eu
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
JOBS=$(nproc)
mkdir -p "$BUILD_DIR"
LOG=$(cd "$BUILD_DIR" && pwd)/setup.log
STATUS=$(mktemp)
trap 'rm -f "$STATUS"' EXIT
: >"$LOG"

# Runs a step with its output in the log; the lines a person wants to see
# are shown as they come (on a terminal the build's progress line is
# redrawn in place). A failed step ends the set-up with the log's tail.
step() {
    what=$1
    shift
    echo "== $what"
    echo "== $what: $*" >>"$LOG"
    echo 1 >"$STATUS"
    # The step's status is passed on in a file: a pipeline's is its last
    # command's.
    { if "$@" 2>&1; then echo 0 >"$STATUS"; fi; } | tee -a "$LOG" | show
    if [ "$(cat "$STATUS")" != 0 ]; then
        echo >&2
        echo "set-up failed: $what" >&2
        echo "---- the last lines of $LOG:" >&2
        tail -n 40 "$LOG" >&2
        echo "---- the whole output is in $LOG" >&2
        exit 1
    fi
}

show() {
    terminal=0
    [ -t 1 ] && terminal=1
    pending=0
    while IFS= read -r line; do
        case $line in
            # apt-get: one line per package unpacked and set up
            install-packages:* | "Unpacking "* | "Setting up "*)
                printf '   %s\n' "$line" ;;
            # ninja: "[n/N] what it does"
            "["[0-9]*/[0-9]*"] "*)
                if [ "$terminal" = 1 ]; then
                    printf '\r\033[K   %.100s' "$line"
                    pending=1
                else
                    printf '   %s\n' "$line"
                fi ;;
            # warnings and errors of the compiler, ninja, CMake and apt-get, whole
            *error:* | *"Error "* | *warning:* | FAILED:* | "E: "*)
                if [ "$pending" = 1 ]; then printf '\n'; fi
                pending=0
                printf '   %s\n' "$line" ;;
        esac
    done
    if [ "$pending" = 1 ]; then printf '\n'; fi
}

step "Debian packages (installed as root when missing, PostgreSQL server among them)" \
    scripts/install-packages.sh build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev \
    libicu-dev libcrypt-dev nettle-dev libgtest-dev libgmock-dev libbenchmark-dev \
    postgresql samba libnss-wrapper passwd signify-openbsd
step "configure $BUILD_DIR" cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "build in $BUILD_DIR with $JOBS jobs (the first build takes up to half an hour on 2 cores)" \
    cmake --build "$BUILD_DIR" -j "$JOBS"
echo "== set-up done (whole output: $LOG)"
