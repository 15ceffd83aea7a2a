#!/bin/sh
# The alert rule of the Fleet page, as written there: promtool checks it and
# runs its unit test (a host above 10 µs for three runs fires).
# Usage: fleet_alert_test.sh FLEET_PAGE FIXTURE
set -e
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '/^```yaml/ { inside = 1; next } inside && /^```/ { exit } inside' "$1" >"$work/rules.yml"
cp "$2" "$work/test.yml"
promtool check rules "$work/rules.yml"
promtool test rules "$work/test.yml"
