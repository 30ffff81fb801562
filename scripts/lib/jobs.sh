# shellcheck shell=bash
# How many compile jobs, for the scripts that compile. Source it; it sets
# jobs. Compiling keeps every core busy; twice as many jobs as cores lose
# nothing on a quiet machine and take a fair share of the cores on a busy
# one. JOBS overrides.
# shellcheck disable=SC2034  # used by the scripts that source it
jobs=${JOBS:-$(($(nproc) * 2))}
