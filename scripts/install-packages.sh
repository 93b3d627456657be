#!/bin/sh
# Installs the Debian packages named as arguments that are not installed yet.
set -eu

missing=""
for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $package"
done
[ -n "$missing" ] || exit 0
echo "install-packages: installing$missing"
if [ "$(id -u)" -ne 0 ]; then
    echo "install-packages: run as root to install packages" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# The servers among the packages (PostgreSQL, Samba) are for the tests, which
# start their own instances in their own folders: installing them must not
# start the machine's services. Debian's service starter asks this policy.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# installed for the duration of a package install: start no service\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT INT TERM
fi
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
