#!/bin/sh
# tickprobe.service's command as the unit runs it (its state directory in
# STATE_DIRECTORY, the settings of /etc/default/tickprobe in the
# environment, TICKPROBE_OPTIONS as arguments), here with the build's
# tickprobe: without the node exporter's textfile directory the report, the
# page and the metrics go to the state directory, said once; with it, the
# metrics go there.
# The unit counts as success every status the command ends with when it
# worked: 0, and 1 for a rule not met, which is news and no failure.
# Usage: service_command_test.sh TICKPROBE-SERVICE TICKPROBE-UNIT
set -eu
command=$1
unit=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
run() {
    status=0
    STATE_DIRECTORY=$work/state TICKPROBE_TEXTFILE_DIR=$work/textfile TICKPROBE_CPUS=auto \
        TICKPROBE_DURATION=0.2s TICKPROBE_METRICS= \
        "$command" --no-trace --max-gap 20000 >"$work/out" 2>&1 || status=$?
    [ "$status" -le 1 ] || { cat "$work/out"; fail "status $status"; }
}
mkdir "$work/state"
run
sleep 1
for file in last.json last.html tickprobe.prom; do
    [ -s "$work/state/$file" ] || fail "no $file in the state directory"
done
grep -qx "tickprobe-service: there is no $work/textfile (no node exporter here): the metrics go to $work/state/tickprobe.prom" \
    "$work/out" || { cat "$work/out"; fail "the fallback is not said"; }
run
sleep 1
! grep -q "no node exporter here" "$work/out" || fail "the fallback is said again"
grep -q "carry on from the totals" "$work/out" || fail "the second run's totals do not carry on"
mkdir "$work/textfile"
run
[ -s "$work/textfile/tickprobe.prom" ] || fail "no metrics in the textfile directory"
# Each run's report joins the history in runs/, the oldest removed beyond
# TICKPROBE_HISTORY (names to the second: a second apart).
kept=$(ls "$work/state/runs" | grep -c '\.json$')
[ "$kept" -eq 3 ] || fail "the history holds $kept reports after 3 runs, not 3"
oldest=$(ls "$work/state/runs" | sort | head -1)
sleep 1
TICKPROBE_HISTORY=2 run
kept=$(ls "$work/state/runs" | grep -c '\.json$')
[ "$kept" -eq 2 ] || fail "the history holds $kept reports beyond TICKPROBE_HISTORY=2"
[ ! -e "$work/state/runs/$oldest" ] || fail "the oldest report was not the one removed"
status=0
STATE_DIRECTORY=$work/state TICKPROBE_TEXTFILE_DIR=$work/textfile TICKPROBE_CPUS=auto \
    TICKPROBE_DURATION=0.2s TICKPROBE_METRICS= \
    "$command" --no-trace --max-gap 1 >"$work/out" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$work/out"; fail "a rule not met ends with $status, not 1"; }
success=$(sed -n 's/^SuccessExitStatus=//p' "$unit")
case " $success " in
    *" 1 "*) ;;
    *) fail "the unit's SuccessExitStatus ($success) does not hold 1, a rule not met" ;;
esac
echo "passed: the service's command with and without the node exporter's directory"
