#!/usr/bin/env bash
# scripts/packages.sh's apt_get with the real apt-get, changing nothing on
# the machine: it waits while another process holds the dpkg lock and says
# who holds it, and when apt-get fails it shows why. Needs root (exit 77,
# skipped, otherwise).
#   packages_check.sh SOURCE_DIR
set -uo pipefail
[ "$(id -u)" -eq 0 ] || { echo "not root: skipped"; exit 77; }
. "$1/scripts/packages.sh"
work=$(mktemp -d)
holder=
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Another process holds the dpkg frontend lock for 4 s, as apt-get would.
/usr/bin/python3 -c '
import fcntl, sys, time
lock = open("/var/lib/dpkg/lock-frontend", "w")
fcntl.lockf(lock, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(4)' > "$work/holder.out" &
holder=$!
for _ in $(seq 50); do grep -q held "$work/holder.out" && break; sleep 0.1; done
grep -q held "$work/holder.out" || fail "could not take the lock for the test"

# An installed package, not upgraded: apt-get takes the lock and changes nothing.
start=$SECONDS
apt_get install -y --no-upgrade --no-install-recommends dpkg 2> "$work/wait.err" ||
    fail "apt_get did not succeed after the lock was released: $(cat "$work/wait.err")"
[ $((SECONDS - start)) -ge 3 ] || fail "apt_get did not wait for the lock ($((SECONDS - start)) s)"
grep -q "waiting for the package manager lock.*held by process $holder" "$work/wait.err" ||
    fail "no word of who holds the lock: $(cat "$work/wait.err")"
wait "$holder"
holder=

# A failure other than the lock: apt-get's own reason is shown, at once.
if apt_get install -y --no-install-recommends mexpo-no-such-package 2> "$work/fail.err"; then
    fail "installing a package that does not exist succeeded"
fi
grep -q "Unable to locate package mexpo-no-such-package" "$work/fail.err" ||
    fail "apt-get's reason not shown: $(cat "$work/fail.err")"
echo "apt_get waited for the lock held by process, and showed apt-get's reason for a failure"
