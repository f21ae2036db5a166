#!/usr/bin/env bash
# Runs a command on a virtual X display of its own. Xvfb picks a free display number itself
# and reports it (-displayfd), so runs at the same time never race for one, as xvfb-run -a
# may when another server is starting. The display must take a client before the command
# runs; a server that does not is replaced, up to three times.
#   with_xvfb.sh COMMAND [ARG...]
set -euo pipefail
ready=$(mktemp)
server=
stop_server() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  server=
}
trap 'stop_server; rm -f "$ready"' EXIT

start_server() {
  : >"$ready"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$ready" 2>/dev/null &
  server=$!
  for _ in $(seq 200); do
    [ -s "$ready" ] && break
    kill -0 "$server" 2>/dev/null || return 1
    sleep 0.05
  done
  [ -s "$ready" ] || return 1
  DISPLAY=:$(head -n 1 "$ready")
  export DISPLAY
  for _ in $(seq 50); do
    xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

for attempt in 1 2 3; do
  if start_server; then break; fi
  stop_server
  [ "$attempt" = 3 ] && { echo "no virtual X display could be started" >&2; exit 1; }
done
unset WAYLAND_DISPLAY
"$@"
