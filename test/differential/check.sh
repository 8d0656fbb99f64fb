#!/bin/sh
# The simulator against the real bluetoothd: one transcript of transcript.py's script in the testbed, one against
# tavrin-bluez-sim over the same world, and their difference, which fails on anything not accepted in DOC.
#   check.sh TESTBED SIMULATOR OUTDIR DOC
set -e
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$3"
"$1" --quiet --timeout 300 --world "$here/world.json" -- /usr/bin/python3 "$here/transcript.py" record >"$3/bluetoothd.json"
"$here/run-sim.sh" "$2" "$3/simulator.json"
/usr/bin/python3 "$here/transcript.py" diff "$3/bluetoothd.json" "$3/simulator.json" --accepted "$4" >"$3/diff.txt" ||
  { cat "$3/diff.txt"; exit 1; }
tail -n 1 "$3/diff.txt"
