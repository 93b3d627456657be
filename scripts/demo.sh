#!/bin/sh
# Set-up, then a simulated appliance as the update program finds it:
# created, its flash directory and partition windows shown, and checked.
# Usage: scripts/demo.sh [ROOT]   (default: a new folder under /tmp)
set -eu
cd "$(dirname "$0")/.."

scripts/bootstrap.sh >/dev/null
ROOT=${1:-$(mktemp -d /tmp/velq-demo-XXXXXX)/appliance}

build/sim/velq-sim init "$ROOT" --board standard --version 2.0.3.420
echo
build/sim/velq-sim fis "$ROOT"
echo
build/sim/velq-sim check "$ROOT"
echo
echo "simulated appliance kept in $ROOT (run VELQ_ROOT=$ROOT <program> against it)"
