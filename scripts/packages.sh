# Sourced by the other scripts: installs the Debian packages they need.
#   require_packages PACKAGE...
# As root it runs apt-get; otherwise it prints the exact command for root to run
# (no sudo: a bare Debian has none).

# apt_get ARGS...: apt-get ARGS with its output kept; while another process
# holds a package manager lock (an unattended upgrade, another install), says
# who and waits, up to MEXPO_APT_LOCK_WAIT seconds (default 600). When apt-get
# fails otherwise, shows its last lines: the reason.
apt_get() {
    local log waited=0 limit="${MEXPO_APT_LOCK_WAIT:-600}"
    log=$(mktemp)
    while :; do
        if apt-get "$@" > "$log" 2>&1; then
            rm -f "$log"
            return 0
        fi
        if grep -q -e 'Could not get lock' -e 'Unable to acquire the dpkg frontend lock' \
                   -e 'Unable to lock' "$log" && [ "$waited" -lt "$limit" ]; then
            if [ "$waited" -eq 0 ]; then
                echo "apt-get $1: waiting for the package manager lock ($(grep -m 1 'Could not get lock' "$log" |
                      sed 's/^E: //; s/\.$//'))" >&2
            fi
            sleep 2
            waited=$((waited + 2))
            continue
        fi
        echo "apt-get $* failed:" >&2
        tail -n 25 "$log" | sed 's/^/  /' >&2
        rm -f "$log"
        return 1
    done
}

require_packages() {
    missing=""
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $pkg"
    done
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages:$missing" >&2
        echo "As root, run: apt-get install -y$missing" >&2
        exit 1
    fi
    # Progress goes to stderr: the example's stdout is the exposition itself.
    echo "Installing:$missing" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt_get update -qq || exit 1
    # shellcheck disable=SC2086
    apt_get install -y -qq --no-install-recommends$missing ||
        { echo "apt-get install failed for:$missing" >&2; exit 1; }
}

# A decimal-comma locale, so the tests can show that number texts ignore it.
require_decimal_comma_locale() {
    locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$' && return 0
    [ "$(id -u)" -eq 0 ] || { echo "(no de_DE.UTF-8 locale: the locale test will be skipped)"; return 0; }
    require_packages locales
    sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
    locale-gen >/dev/null 2>&1
}

build_jobs() { nproc 2>/dev/null || echo 2; }
