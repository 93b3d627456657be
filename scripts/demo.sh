#!/bin/sh
# Set-up, then a simulated appliance as the update program finds it:
# created, its flash directory and partition windows shown, and checked.
# Usage: scripts/demo.sh [ROOT]   (default: a new folder under /tmp)
# The set-up (scripts/bootstrap.sh) builds in build/, or in $BUILD_DIR.
set -eu
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
scripts/bootstrap.sh
ROOT=${1:-$(mktemp -d /tmp/velq-demo-XXXXXX)/appliance}
SIM=$BUILD_DIR/sim/velq-sim

echo
"$SIM" init "$ROOT" --board standard --version 2.0.3.420
echo
"$SIM" fis "$ROOT"
echo
"$SIM" check "$ROOT"
echo
echo "simulated appliance kept in $ROOT (run VELQ_ROOT=$ROOT <program> against it)"
