#!/bin/sh
# A whole firmware update on a simulated appliance, as the appliance runs it:
# set-up, an appliance with release 2.0 phase 3 build 420, a package of build
# 500 whose kernel image outgrew its partition by one erase block, the
# updater started from the package folder while its progress is drawn live,
# then the update log, the FIS directory and the flash check.
#
# Usage: scripts/update-demo.sh [--fail-write] [WORKDIR]
#   --fail-write  the write of one partition fails three times: the run
#                 rolls the flash back (byte for byte) and starts the
#                 services again, and ends with status 20.
# The appliance is kept in WORKDIR/appliance (default: a new /tmp folder).
set -eu
cd "$(dirname "$0")/.."

FAIL_WRITE=0
if [ "${1:-}" = "--fail-write" ]; then
    FAIL_WRITE=1
    shift
fi
WORK=${1:-$(mktemp -d /tmp/velq-update-XXXXXX)}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
ROOT=$WORK/appliance
PACKAGE=$ROOT/volume1/upd@te

echo "== set-up and build"
scripts/bootstrap.sh >/dev/null
SIM=$(pwd)/build/sim/velq-sim
UPDATER=$(pwd)/build/updater/updater

echo
echo "== a simulated appliance: standard board, release 2.0 phase 3 build 420"
"$SIM" init "$ROOT" --board standard --version 2.0.3.420

echo
echo "== the update package: build 500, zImage one erase block larger than its partition"
"$SIM" package "$ROOT" "$PACKAGE" --version 2.0.3.500 --grow zImage=1 --updater "$UPDATER"

echo
echo "== FIS directory before the update"
"$SIM" fis "$ROOT"
"$SIM" dump "$ROOT" "$WORK/flash-before.img"

if [ "$FAIL_WRITE" = 1 ]; then
    # rd.gz is written after zImage has grown into its first block: the
    # roll-back must restore both partitions and their directory entries.
    for attempt in 1 2 3; do
        "$SIM" fault "$ROOT" fail erase /dev/mtd2 "$attempt" EIO
    done
    echo
    echo "== fault script: the erase of /dev/mtd2 (rd.gz) fails three times"
    "$SIM" fault "$ROOT" --list | grep -v '^#'
fi

# The settings an appliance of build 420 carries, which the migration edits.
printf '0 3 * * * root /usr/velq/pgsql/bin/vacuumdb -a\n' >"$ROOT/etc/crontab"
printf 'ftplowport="55536"\nftphighport="65535"\n' >>"$ROOT/etc/velqinfo.conf"

echo
echo "== the update, started from the package folder as the appliance starts it"
echo "   (what the programs it runs print goes to $WORK/updater.out)"
: >"$ROOT/var/log/rc.calls"
set +e
(cd "$PACKAGE" && VELQ_ROOT=$ROOT exec "$PACKAGE/updater" >"$WORK/updater.out" 2>&1) &
PID=$!
"$SIM" watch "$ROOT" --pid "$PID"
wait "$PID"
STATUS=$?
set -e
echo "updater exit status: $STATUS"

echo
echo "== update log"
cat "$ROOT/var/log/velqupdate.log"

echo
echo "== FIS directory after the update"
"$SIM" fis "$ROOT"

echo
echo "== flash check"
set +e
"$SIM" check "$ROOT"
CHECK=$?
set -e

echo
echo "== services (calls of the service scripts)"
grep -c ' stop$' "$ROOT/var/log/rc.calls" | sed 's/^/stopped: /'
grep -c ' start$' "$ROOT/var/log/rc.calls" | sed 's/^/started again: /' || true

if [ "$FAIL_WRITE" = 1 ]; then
    "$SIM" dump "$ROOT" "$WORK/flash-after.img"
    echo
    echo "== flash after the roll-back compared with the flash before"
    if cmp "$WORK/flash-before.img" "$WORK/flash-after.img"; then
        echo "byte for byte as before"
    else
        echo "the flash differs from before the update" >&2
        exit 1
    fi
    echo "final progress record: $(cut -c1-8 "$ROOT/tmp/update.progress")"
    [ "$STATUS" = 20 ] && [ "$CHECK" = 0 ] || exit 1
else
    [ "$STATUS" = 0 ] && [ "$CHECK" = 0 ] || exit 1
fi
echo
echo "simulated appliance kept in $ROOT"
