#!/usr/bin/env bash
# Rows per second of `instrumentctl grab` on the virtual instrument paced to the wall
# clock (as `make run` runs it), and what the rows hold: distinct frames, repeats,
# and gaps (frames the sensor delivered that no row holds).
#   GRAB_ROWS  rows per run (default 100)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
release=$root/build/release
rows=${GRAB_ROWS:-100}
work=$(mktemp -d)
trap 'kill "$vi" 2>/dev/null || true; wait "$vi" 2>/dev/null || true; rm -rf "$work"' EXIT

"$release/emulator/virtual_instrument" --elf "$root/build/firmware/acquisition_firmware.elf" --realtime \
  --link tcp --tcp-port 0 --status-interval 0 > "$work/vi.log" 2>&1 &
vi=$!
for _ in $(seq 100); do
  link=$(sed -n 's#.*host link: \(tcp://[0-9.]*:[0-9]*\).*#\1#p' "$work/vi.log" | head -1)
  [ -n "$link" ] && break
  sleep 0.1
done
[ -n "$link" ] || { echo "grab_rate: the virtual instrument printed no TCP link"; cat "$work/vi.log"; exit 1; }
ctl=("$release/tools/instrumentctl" --link "$link" --timeout 2000)
"${ctl[@]}" --retries 20 identity > /dev/null
"${ctl[@]}" shutter open 1

printf "  %-34s %8s %9s %8s %6s\n" "grab" "rows/s" "distinct" "repeats" "gaps"
run() {  # label, integration time, grab options...
  local label=$1 time=$2
  shift 2
  "${ctl[@]}" set-time "$time"
  local start end
  start=$(date +%s.%N)
  "${ctl[@]}" grab -n "$rows" "$@" -o "$work/rows.csv"
  end=$(date +%s.%N)
  # Sequence numbers (column 3) of the frame rows; a block average's step is B + 1.
  awk -F, -v label="$label" -v seconds="$(echo "$end - $start" | bc -l)" -v step="${STEP:-1}" '
    /^#/ || /^timestamp/ { next }
    { n++; if (seen[$3]++) rep++; else dist++;
      if (n > 1 && $3 - last > step) gaps += ($3 - last) / step - 1; last = $3 }
    END { printf "  %-34s %8.1f %9d %8d %6d\n", label, n / seconds, dist, rep, gaps }' "$work/rows.csv"
}
run "raw, 20 ms" 20 --type raw
run "raw, 60 ms" 60 --type raw
run "raw, 150 ms" 150 --type raw
run "raw, 20 ms, --allow-repeats" 20 --type raw --allow-repeats
run "raw-smoothed, 20 ms" 20 --type raw-smoothed
STEP=5 run "average --block 4, 20 ms" 20 --type average --block 4
