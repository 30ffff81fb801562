# shellcheck shell=bash
# What else the machine did during a measurement. Source it.

# CPU time the whole machine has spent (clock ticks, user + system +
# interrupts, all cores): less the measured processes' own, it is what the
# rest of the machine took, interrupts of the measured traffic included.
machine_busy_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8; exit}' /proc/stat; }
