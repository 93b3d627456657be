#!/bin/sh
# A whole firmware update on a simulated appliance, as the appliance runs it:
# set-up, a maker's key pair, an appliance with release 2.0 phase 3 build 420
# that trusts the maker's public key, a package of build 500 signed by the
# maker whose kernel image outgrew its partition by one erase block, the
# installed system's package check started on the package folder (it
# verifies the signature and every file, then starts the package's
# updater) while its progress is drawn live, then the update log, the FIS
# directory, the flash check and the flash drawn before and after the run
# (WORKDIR/flash-before.svg, flash-after.svg).
#
# Usage: scripts/update-demo.sh [--msys] [--fail-write] [--old-build] [--tampered] [WORKDIR]
#   --msys        an M-Systems board: the flash disk's partitions, the kernel
#                 image three 16 KiB units larger than its partition, so the
#                 disk is re-partitioned and all eight partitions rewritten
#                 (those without an image in the package from the backup).
#   --fail-write  the write of one partition fails (three times on RedBoot
#                 flash, once on the flash disk, where nothing is retried):
#                 the run rolls the flash back (byte for byte, on the flash
#                 disk after formatting it back to the old sizes), starts the
#                 services again, and ends with status 20.
#   --old-build   the appliance runs build 220, from before anonymous FTP had
#                 its fixed accounts, and its owner made a user "ftp" (uid
#                 1030) and a group "ftp" (gid 1025): the migration renames
#                 both aside (ftp1), records the renames in the event log and
#                 adds the fixed FTP lines first in the account files.
#   --tampered    one byte of an image is changed after the package was
#                 signed: the check refuses the package with status 25
#                 before anything is stopped or written, and the flash is
#                 byte for byte as before.
# The appliance is kept in WORKDIR/appliance (default: a new /tmp folder).
# The set-up (scripts/bootstrap.sh) builds in build/, or in $BUILD_DIR.
set -eu
cd "$(dirname "$0")/.."

FAIL_WRITE=0
MSYS=0
OLD_BUILD=0
TAMPERED=0
USAGE="usage: $0 [--msys] [--fail-write] [--old-build] [--tampered] [WORKDIR]"
while [ $# -gt 0 ]; do
    case "$1" in
        --fail-write) FAIL_WRITE=1 ;;
        --msys) MSYS=1 ;;
        --old-build) OLD_BUILD=1 ;;
        --tampered) TAMPERED=1 ;;
        -*) echo "$USAGE" >&2; exit 2 ;;
        *) break ;;
    esac
    shift
done
if [ "$TAMPERED" = 1 ] && [ "$FAIL_WRITE" = 1 ]; then
    echo "$0: --tampered stops the update before any write, so --fail-write would show nothing" >&2
    echo "$USAGE" >&2
    exit 2
fi
if [ "$MSYS" = 1 ]; then
    BOARD=msys GROW=zImage=3 UNIT="three 16 KiB units"
else
    BOARD=standard GROW=zImage=1 UNIT="one erase block"
fi
if [ "$OLD_BUILD" = 1 ]; then INSTALLED=220; else INSTALLED=420; fi
WORK=${1:-$(mktemp -d /tmp/velq-update-XXXXXX)}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
ROOT=$WORK/appliance
PACKAGE=$ROOT/volume1/upd@te

BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
scripts/bootstrap.sh
SIM=$(pwd)/$BUILD_DIR/sim/velq-sim
UPDATER=$(pwd)/$BUILD_DIR/updater/updater
KEYS=$WORK/keys

echo
echo "== the maker's key pair (velq-sim keygen: signify's formats)"
# A fresh pair per run: a key is never replaced.
rm -rf "$KEYS"
mkdir -p "$KEYS"
"$SIM" keygen "$KEYS/maker"

echo
echo "== a simulated appliance: $BOARD board, release 2.0 phase 3 build $INSTALLED, trusting the maker's key"
# As shipped, the appliance's kernel reserves the flash driver's buffer.
"$SIM" init "$ROOT" --board "$BOARD" --version "2.0.3.$INSTALLED" --driver --update-key "$KEYS/maker.pub"
for key in "$ROOT"/usr/velq/etc/update-keys/*.pub; do echo "   trusted: /usr/velq/etc/update-keys/${key##*/}"; done
if [ "$OLD_BUILD" = 1 ]; then
    # The owner's own "ftp" accounts, in the way of the fixed FTP accounts.
    echo "ftp:x:1030:100:Our FTP drop:/:/bin/csh" >>"$ROOT/etc/passwd"
    echo 'ftp:$1$abcdefgh$gyPqltr49ET96qfEMI36o/:14000:0:99999:7:::' >>"$ROOT/etc/shadow"
    echo "ftp:x:1025:nobody,ftp,nobody" >>"$ROOT/etc/group"
    echo "ftp:1030:E52CAC67419A9A224A3B108F3FA6CB6D:8846F7EAEE8FB117AD06BDD830B7586C:[U          ]:LCT-5F000000:" \
        >>"$ROOT/usr/velq/etc/private/smbpasswd"
    # What builds of that age keep on their writeable partition, which the
    # migration saves to the volume.
    mkdir -p "$ROOT/writeable/configs" "$ROOT/writeable/logs"
    echo 'hostname="velq"' >"$ROOT/writeable/configs/network.conf"
    echo "installed build 220" >"$ROOT/writeable/logs/install.log"
    echo
    echo "== the owner's accounts named ftp, before the update"
    grep '^ftp' "$ROOT/etc/passwd" "$ROOT/etc/group"
fi
# Who may read the account files: the update rewrites them and must keep it.
ACCOUNT_FILES="etc/passwd etc/shadow etc/group etc/mail usr/velq/etc/private/smbpasswd"
account_modes() {
    for file in $ACCOUNT_FILES; do
        [ -e "$ROOT/$file" ] && stat -c "%a %U:%G /$file" "$ROOT/$file"
    done
}
MODES_BEFORE=$(account_modes)

echo
echo "== the update package: build 500, zImage $UNIT larger than its partition, signed by the maker"
"$SIM" package "$ROOT" "$PACKAGE" --version 2.0.3.500 --grow "$GROW" --updater "$UPDATER" --sign "$KEYS/maker.sec"
echo "   the signed checksum list in SHA256.sig:"
sed -n 's/^SHA256 /   SHA256 /p' "$PACKAGE/SHA256.sig"
if [ "$TAMPERED" = 1 ]; then
    # After signing, as a package altered on the user's volume would be.
    SIZE=$(stat -c %s "$PACKAGE/zImage")
    OFFSET=$((SIZE / 2))
    BYTE=$(od -An -tu1 -j "$OFFSET" -N1 "$PACKAGE/zImage" | tr -d ' ')
    printf "$(printf '\\%03o' $((BYTE ^ 1)))" |
        dd of="$PACKAGE/zImage" bs=1 seek="$OFFSET" count=1 conv=notrunc status=none
    echo
    echo "== tampered: byte $OFFSET of zImage changed from $BYTE to $((BYTE ^ 1)) after signing"
fi
if command -v signify-openbsd >/dev/null; then
    echo "   what the maker's own tool says of the package (signify-openbsd -C -p maker.pub -x SHA256.sig):"
    (cd "$PACKAGE" && signify-openbsd -C -p "$KEYS/maker.pub" -x SHA256.sig 2>&1) | sed 's/^/   /'
fi

echo
echo "== partitions before the update"
"$SIM" fis "$ROOT"
"$SIM" dump "$ROOT" "$WORK/flash-before.img"
"$SIM" map "$ROOT" -o "$WORK/flash-before.svg" >/dev/null

if [ "$FAIL_WRITE" = 1 ] && [ "$MSYS" = 1 ]; then
    # The first copy onto /dev/mtd5 (velqcfg) is its backup, the second its
    # write, made after the disk was re-partitioned.
    "$SIM" fault "$ROOT" fail dd mtd5 2
    echo
    echo "== fault script: the write of /dev/mtd5 (velqcfg) fails"
    "$SIM" fault "$ROOT" --list | grep -v '^#'
elif [ "$FAIL_WRITE" = 1 ]; then
    # rd.gz is written after zImage has grown into its first block: the
    # roll-back must restore both partitions and their directory entries.
    for attempt in 1 2 3; do
        "$SIM" fault "$ROOT" fail erase /dev/mtd2 "$attempt" EIO
    done
    echo
    echo "== fault script: the erase of /dev/mtd2 (rd.gz) fails three times"
    "$SIM" fault "$ROOT" --list | grep -v '^#'
fi

# The settings an appliance of these builds carries, which the migration edits
# (its crontab comes with the appliance).
printf 'ftplowport="55536"\nftphighport="65535"\n' >>"$ROOT/etc/velqinfo.conf"

echo
echo "== the update, started as the appliance's upload page starts it: the installed system's"
echo "   package check (/usr/velq/bin/velq-update-check FOLDER) verifies the package, then starts"
echo "   the updater it verified (what the programs print goes to $WORK/updater.out)"
: >"$ROOT/var/log/rc.calls"
set +e
(cd "$PACKAGE" && VELQ_ROOT=$ROOT exec "$ROOT/usr/velq/bin/velq-update-check" "$PACKAGE" >"$WORK/updater.out" 2>&1) &
PID=$!
"$SIM" watch "$ROOT" --pid "$PID"
wait "$PID"
STATUS=$?
set -e
echo "exit status: $STATUS"
echo "the package check said (system log, update log):"
{
    grep -h 'velq-update-check\[' "$ROOT/var/log/messages" | sed 's/^.*\]: //' || true
    grep -h -e 'Package check: ' -e 'The package is refused: ' "$ROOT/var/log/velqupdate.log" || true
} | sed 's/^/   /'

echo
echo "== update log"
cat "$ROOT/var/log/velqupdate.log"

echo
echo "== partitions after the update"
"$SIM" fis "$ROOT"

echo
echo "== flash check"
set +e
"$SIM" check "$ROOT"
CHECK=$?
set -e

echo
echo "== the flash as pictures (velq-sim map), to open in a web browser"
"$SIM" map "$ROOT" -o "$WORK/flash-after.svg" >/dev/null
echo "before the run: $WORK/flash-before.svg"
echo "after the run:  $WORK/flash-after.svg"

if [ "$OLD_BUILD" = 1 ]; then
    echo
    echo "== the account files' first lines after the update"
    for file in group passwd shadow; do
        echo "/etc/$file:"
        head -n 3 "$ROOT/etc/$file" | sed 's/^/   /'
    done
    echo
    echo "== the account files' modes and owners, before and after the update"
    MODES_AFTER=$(account_modes)
    echo "$MODES_BEFORE" | sed 's/^/   before: /'
    echo "$MODES_AFTER" | sed 's/^/   after:  /'
    echo
    echo "== the event log (velq-sim events)"
    "$SIM" events "$ROOT"
fi

echo
echo "== services (calls of the service scripts)"
grep -c ' stop$' "$ROOT/var/log/rc.calls" | sed 's/^/stopped: /'
grep -c ' start$' "$ROOT/var/log/rc.calls" | sed 's/^/started again: /' || true

# The demo's verdict: what was planned, and whether the run did it.
unexpected() {
    echo >&2
    echo "DEMO FAILED: $1" >&2
    echo "(update log: $ROOT/var/log/velqupdate.log, system log: $ROOT/var/log/messages," >&2
    echo " the programs' output: $WORK/updater.out)" >&2
    exit 1
}
if [ "$TAMPERED" = 1 ]; then
    "$SIM" dump "$ROOT" "$WORK/flash-after.img"
    echo
    echo "== flash after the refusal compared with the flash before"
    if cmp "$WORK/flash-before.img" "$WORK/flash-after.img"; then
        echo "byte for byte as before"
    else
        unexpected "the flash differs from before the update"
    fi
    [ "$STATUS" = 25 ] || unexpected "the check ended with $STATUS, not 25 (a refused package)"
    grep -q 'The package is refused: .*zImage' "$ROOT/var/log/velqupdate.log" ||
        unexpected "the update log does not name zImage as the reason of the refusal"
    if grep -q ' stop$' "$ROOT/var/log/rc.calls"; then unexpected "a service was stopped"; fi
    [ "$CHECK" = 0 ] || unexpected "velq-sim check found damage"
    echo
    echo "as planned: the tampered package was refused (status 25), nothing was stopped or written"
    echo "simulated appliance kept in $ROOT"
    exit 0
elif [ "$FAIL_WRITE" = 1 ]; then
    "$SIM" dump "$ROOT" "$WORK/flash-after.img"
    echo
    echo "== flash after the roll-back compared with the flash before"
    if cmp "$WORK/flash-before.img" "$WORK/flash-after.img"; then
        echo "byte for byte as before"
    else
        unexpected "the flash differs from before the update"
    fi
    echo "final progress record: $(cut -c1-8 "$ROOT/tmp/update.progress")"
    [ "$STATUS" = 20 ] || unexpected "the updater ended with $STATUS, not 20 (a failed write, rolled back)"
    [ "$CHECK" = 0 ] || unexpected "velq-sim check found damage after the roll-back"
    echo
    echo "as planned: the write failed, the update was rolled back and the flash is as before"
else
    [ "$STATUS" = 0 ] || unexpected "the update failed with exit status $STATUS"
    [ "$CHECK" = 0 ] || unexpected "velq-sim check found damage after the update"
    if [ "$OLD_BUILD" = 1 ]; then
        [ "$(head -n 1 "$ROOT/etc/group")" = "ftp:x:21:nobody,ftp,nobody" ] ||
            unexpected "the fixed ftp group is not the first line of /etc/group"
        head -n 2 "$ROOT/etc/passwd" | grep -q '^ftp:x:21:21:' ||
            unexpected "the fixed ftp user is not among the first lines of /etc/passwd"
        grep -q '^ftp1:x:1030:' "$ROOT/etc/passwd" || unexpected "the owner's user ftp was not renamed to ftp1"
        grep -q '^ftp1:x:1025:' "$ROOT/etc/group" || unexpected "the owner's group ftp was not renamed to ftp1"
        [ "$MODES_AFTER" = "$MODES_BEFORE" ] || unexpected "the update changed who may read an account file"
        EVENTS=$("$SIM" events "$ROOT")
        echo "$EVENTS" | grep -q 'User \[ftp\] was renamed to \[ftp1\]' || unexpected "no event for the user rename"
        echo "$EVENTS" | grep -q 'Group \[ftp\] was renamed to \[ftp1\]' || unexpected "no event for the group rename"
    fi
    echo
    echo "the update succeeded and the flash is sound"
fi
echo "simulated appliance kept in $ROOT"
echo
echo "== what the update would cost the board (velq-sim timing $ROOT)"
# The last line: the share of the board time in which a power cut would
# leave a board that cannot boot.
"$SIM" timing "$ROOT" --package "$PACKAGE" --before "$WORK/flash-before.img" | tail -n 3
