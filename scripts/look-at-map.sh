#!/bin/sh
# Takes a picture of a flash map (velq-sim map ROOT -o FILE.svg) as a browser
# shows it, for a look at the drawing where no desktop is at hand: a
# headless Chromium screenshot. Chromium is installed through the set-up's
# package installer when it is missing; nothing else needs it.
#
# Usage: scripts/look-at-map.sh FILE.svg [PNG] [WIDTHxHEIGHT]
#   PNG           where the screenshot goes (default: FILE.png)
#   WIDTHxHEIGHT  the browser window (default: 1400x900)
set -eu

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
    echo "usage: $0 FILE.svg [PNG] [WIDTHxHEIGHT]" >&2
    exit 2
fi
SVG=$1
PNG=${2:-${SVG%.svg}.png}
SIZE=${3:-1400x900}
[ -f "$SVG" ] || { echo "look-at-map: no file $SVG" >&2; exit 1; }
case "$SIZE" in
    *[!0-9x]* | x* | *x | *x*x*) echo "look-at-map: bad window size $SIZE (e.g. 1400x900)" >&2; exit 2 ;;
esac

BROWSER=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$BROWSER" ]; then
    "$(dirname "$0")/install-packages.sh" chromium
    BROWSER=$(command -v chromium)
fi

SVG_ABS=$(cd "$(dirname "$SVG")" && pwd)/$(basename "$SVG")
case "$PNG" in /*) ;; *) PNG=$(pwd)/$PNG ;; esac
# Chromium keeps a profile; a throw-away one leaves the user's alone.
PROFILE=$(mktemp -d /tmp/look-at-map-XXXXXX)
trap 'rm -rf "$PROFILE"' EXIT INT TERM
# As root the browser's sandbox cannot start.
SANDBOX=
[ "$(id -u)" -ne 0 ] || SANDBOX=--no-sandbox
# shellcheck disable=SC2086
"$BROWSER" --headless $SANDBOX --disable-gpu --hide-scrollbars --user-data-dir="$PROFILE" \
    --window-size="$(echo "$SIZE" | tr x ,)" --screenshot="$PNG" "file://$SVG_ABS" >/dev/null 2>&1
[ -s "$PNG" ] || { echo "look-at-map: the browser wrote no screenshot" >&2; exit 1; }
echo "screenshot of $SVG in $PNG"
