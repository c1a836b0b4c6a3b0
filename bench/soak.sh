#!/usr/bin/env bash
# The soak of the real image on the virtual board (10^5 sensor frames by default, in
# parallel shards with their own seeds), then the fault matrix. `make soak` runs it.
#   SOAK_FRAMES  sensor frames in all (default 100000)
#   SOAK_SHARDS  parallel runs (default 4)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
soak=$root/build/release/bench/soak
elf=$root/build/firmware/acquisition_firmware.elf
frames=${SOAK_FRAMES:-100000}
shards=${SOAK_SHARDS:-4}
out=$root/build/soak
mkdir -p "$out"

per_shard=$(( (frames + shards - 1) / shards ))
echo "soak: ${shards} shards of ${per_shard} sensor frames ..."
pids=()
for seed in $(seq 1 "$shards"); do
  "$soak" --elf "$elf" --frames "$per_shard" --seed "$seed" --no-matrix > "$out/shard-$seed.log" 2>&1 &
  pids+=($!)
done
"$soak" --elf "$elf" --matrix-only > "$out/matrix.log" 2>&1 &
pids+=($!)
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
cat "$out"/shard-*.log
python3 - "$out" <<'PY'
import glob, re, sys
totals = {}
for path in glob.glob(sys.argv[1] + "/shard-*.log"):
    text = open(path).read()
    for key, pattern in [("frames", r"(\d+) sensor frames"), ("requests", r"well-formed requests (\d+)"),
                         ("lost", r"lost replies (\d+)"), ("data", r"data frames (\d+)"), ("torn", r"torn frames (\d+)"),
                         ("stalled", r"without a sensor frame (\d+)")]:
        m = re.search(pattern, text)
        totals[key] = totals.get(key, 0) + (int(m.group(1)) if m else 0)
print("soak total: {frames} sensor frames, {requests} well-formed requests, {lost} lost replies, "
      "{data} data frames, {torn} torn, {stalled} seconds without a sensor frame".format(**totals))
PY
cat "$out/matrix.log"
exit $status
