#!/usr/bin/env bash
# The soak of the real image on the virtual board (10^5 sensor frames by default, in
# parallel shards with their own seeds, a temperature request every 100 ms among the
# random traffic, some requests right behind a long broken frame or a run of stale
# headers), then the fault matrix. `make soak` runs it; it fails on anything
# lost, wrong, torn, duplicate or unsolicited, on a stall or a violation, and on a
# fault of the matrix that did not happen or was never recovered from.
#   SOAK_FRAMES  sensor frames in all (default 100000)
#   SOAK_SHARDS  parallel runs (default 4)
#   SOAK_TEMPERATURE_POLL_MS  period of the temperature requests (default 100)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
soak=$root/build/release/bench/soak
elf=$root/build/firmware/acquisition_firmware.elf
frames=${SOAK_FRAMES:-100000}
shards=${SOAK_SHARDS:-4}
poll_ms=${SOAK_TEMPERATURE_POLL_MS:-100}
out=$root/build/soak
mkdir -p "$out"

per_shard=$(( (frames + shards - 1) / shards ))
echo "soak: ${shards} shards of ${per_shard} sensor frames ..."
pids=()
for seed in $(seq 1 "$shards"); do
  "$soak" --elf "$elf" --frames "$per_shard" --seed "$seed" --temperature-poll-ms "$poll_ms" \
    --requests-behind-broken --check --no-matrix > "$out/shard-$seed.log" 2>&1 &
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
                         ("lost", r"lost replies (\d+)"), ("wrong", r"wrong payloads (\d+)"),
                         ("data", r"data frames (\d+)"), ("torn", r"torn frames (\d+)"),
                         ("duplicate", r"duplicate frames (\d+)"), ("unsolicited", r"unsolicited frames (\d+)"),
                         ("polls", r"temperature polls (\d+)"), ("stalled", r"without a sensor frame (\d+)"),
                         ("chip", r"chip violations (\d+)"), ("thermometer", r"thermometer violations (\d+)"),
                         ("behind_broken", r"behind a long broken frame (\d+)"),
                         ("behind_headers", r"behind a run of stale headers (\d+)")]:
        m = re.search(pattern, text)
        totals[key] = totals.get(key, 0) + (int(m.group(1)) if m else 0)
print("soak total: {frames} sensor frames, {requests} well-formed requests ({polls} temperature polls,\n"
      "  {behind_broken} right behind a long broken frame, {behind_headers} behind a run of stale headers)\n"
      "  lost replies {lost}, wrong payloads {wrong}, data frames {data}, torn {torn}\n"
      "  duplicate frames {duplicate}, unsolicited frames {unsolicited}, seconds without a sensor frame {stalled}\n"
      "  chip violations {chip}, thermometer violations {thermometer}".format(**totals))
PY
cat "$out/matrix.log"
exit $status
