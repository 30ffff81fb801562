# shellcheck shell=bash
# Starting the simulator (orvel-sim) and reading its addresses, for the
# scripts that run the agent against it. Source it; it sets sim_pid,
# sim_router and sim_server.
sim_pid="" sim_router="" sim_server=""

# sim_start BUILD OUT [OPTION...]
# Starts BUILD/tools/sim/orvel-sim with the OPTIONs in the background, its
# standard output into the file OUT (its standard error stays the caller's),
# and waits up to 20 s for the "router: URL" and "server: URL" lines it prints
# first. Sets sim_pid, sim_router and sim_server. When the lines do not come,
# stops the simulator and returns 1.
sim_start() {
  local build=$1 out=$2 i
  shift 2
  sim_router="" sim_server=""
  "$build/tools/sim/orvel-sim" "$@" >"$out" &
  sim_pid=$!
  for ((i = 0; i < 200; i++)); do
    # Whole lines only: the second may still be on its way.
    if [ "$(head -n 2 "$out" | wc -l)" -eq 2 ]; then
      sim_router=$(sed -n 's/^router: //p; 2q' "$out")
      sim_server=$(sed -n 's/^server: //p; 2q' "$out")
      [ -n "$sim_router" ] && [ -n "$sim_server" ] && return 0
      break
    fi
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  sim_router="" sim_server=""
  sim_stop
  return 1
}

# Stops the simulator that sim_start started, if it still runs.
sim_stop() {
  [ -n "$sim_pid" ] || return 0
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
}
