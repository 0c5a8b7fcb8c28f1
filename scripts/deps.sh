# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages the build needs, when they are missing.
# tivox_install_missing PACKAGE...: the given ones, for the scripts that need
# more (test-win.sh).
tivox_install_missing() {
    local need=() p sudo_=
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
    done
    [ ${#need[@]} -gt 0 ] || return 0
    [ "$(id -u)" -ne 0 ] && sudo_=sudo
    $sudo_ apt-get update
    $sudo_ apt-get install -y --no-install-recommends "${need[@]}"
}
tivox_install_missing cmake g++ make libgtest-dev gettext pkg-config
