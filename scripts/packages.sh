# Sourced by the other scripts: installs the Debian packages they need.
#   require_packages PACKAGE...
# As root it runs apt-get; otherwise it prints the exact command for root to run
# (no sudo: a bare Debian has none).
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
    apt-get update -qq >&2
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends$missing >/dev/null 2>&1 ||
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
