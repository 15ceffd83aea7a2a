# Sourced by the calibration scripts: started PID waits (10 s at most) until
# a planted process has run 30 ms of CPU time, past its start-up.
started() {
    local ticks=0
    for _ in $(seq 1000); do
        ticks=$(awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0)
        ((ticks >= 3)) && return
        sleep 0.01
    done
}
