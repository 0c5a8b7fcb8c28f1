# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages the build needs, when they are missing.
tivox_need=()
for p in cmake g++ make libgtest-dev gettext pkg-config; do
    dpkg -s "$p" >/dev/null 2>&1 || tivox_need+=("$p")
done
if [ ${#tivox_need[@]} -gt 0 ]; then
    tivox_sudo=
    [ "$(id -u)" -ne 0 ] && tivox_sudo=sudo
    $tivox_sudo apt-get update
    $tivox_sudo apt-get install -y --no-install-recommends "${tivox_need[@]}"
fi
