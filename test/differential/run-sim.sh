#!/bin/sh
# The transcript against tavrin-bluez-sim on a private bus: run-sim.sh SIMULATOR OUT.
here=$(dirname "$0")
dir=$(mktemp -d)
sim=
dbus-daemon --session --print-address=3 --nofork --nopidfile 3>"$dir/address" 2>/dev/null &
bus=$!
trap '[ -n "$sim" ] && kill $sim 2>/dev/null; kill $bus; rm -rf "$dir"' EXIT
tries=0
until [ -s "$dir/address" ]; do
  sleep 0.05; tries=$((tries + 1)); [ $tries -lt 100 ] || { echo "run-sim: no bus" >&2; exit 1; }
done
address=$(head -n1 "$dir/address")
"$1" --world "$here/world.json" --bus "$address" >"$dir/sim.out" &
sim=$!
tries=0
until grep -q '^ready' "$dir/sim.out"; do
  sleep 0.05; tries=$((tries + 1))
  kill -0 $sim 2>/dev/null && [ $tries -lt 200 ] || { echo "run-sim: the simulator did not start" >&2; exit 1; }
done
DBUS_SYSTEM_BUS_ADDRESS="$address" timeout 120 /usr/bin/python3 "$here/transcript.py" record >"$2"
