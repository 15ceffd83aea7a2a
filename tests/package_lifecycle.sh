#!/bin/sh
# The package's life on a Debian 12 host, as root, where systemd need not
# run: installed (its timer left disabled), the timer enabled as
# `systemctl enable` links it, a run of the service's command, then removed
# (no link left, dangling or not) and purged (no conffile, no state).
# Usage: package_lifecycle.sh DEB
set -eu
deb=$1
link=/etc/systemd/system/timers.target.wants/tickprobe.timer
fail() { echo "FAILED: package lifecycle: $*"; exit 1; }
dangling() { find /etc/systemd -xtype l 2>/dev/null | grep . || true; }

DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb" >/dev/null
[ -f /lib/systemd/system/tickprobe.timer ] || fail "no timer installed"
[ ! -e "$link" ] || fail "the timer is enabled on install"
mkdir -p "$(dirname "$link")"
ln -s /lib/systemd/system/tickprobe.timer "$link"

# The service's command as the unit runs it, on whatever textfile directory is here.
set -a
. /etc/default/tickprobe
set +a
mkdir -p /var/lib/tickprobe  # as StateDirectory= makes it
status=0
STATE_DIRECTORY=/var/lib/tickprobe TICKPROBE_DURATION=0.2s \
    /usr/libexec/kestrel-checks/tickprobe-service --no-trace >/dev/null || status=$?
[ "$status" -le 1 ] || fail "the service's command ended with status $status"
[ -s /var/lib/tickprobe/last.json ] || fail "no report in /var/lib/tickprobe"

dpkg --remove kestrel-checks >/dev/null
[ ! -e "$link" ] && [ ! -L "$link" ] || fail "removal left $link"
[ -z "$(dangling)" ] || fail "removal left dangling links: $(dangling)"
[ -f /etc/default/tickprobe ] || fail "removal took the settings, which stay until purge"
dpkg --purge kestrel-checks >/dev/null
[ ! -e /etc/default/tickprobe ] || fail "purge left /etc/default/tickprobe"
[ ! -e /var/lib/tickprobe ] || fail "purge left /var/lib/tickprobe"
[ ! -e /var/lib/prometheus/node-exporter/tickprobe.prom ] || fail "purge left the metrics"
! ls /var/lib/systemd/deb-systemd-helper-enabled 2>/dev/null | grep -q tickprobe ||
    fail "purge left the timer's state"
echo "package lifecycle: installed disabled, enabled, run, removed and purged, nothing left"
