#!/usr/bin/env bash
# Runs a command on a virtual X display of its own. Xvfb picks a free display number itself
# and reports it (-displayfd), so runs at the same time never race for one, as xvfb-run -a
# may when another server is starting.
#   with_xvfb.sh COMMAND [ARG...]
set -euo pipefail
ready=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$ready" 2>/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -f "$ready"' EXIT
for _ in $(seq 200); do
  [ -s "$ready" ] && break
  kill -0 "$server" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$ready" ] || { echo "Xvfb gave no display" >&2; exit 1; }
DISPLAY=:$(head -n 1 "$ready")
export DISPLAY
unset WAYLAND_DISPLAY
"$@"
