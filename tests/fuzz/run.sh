#!/usr/bin/env bash
# Fuzzes the host-byte path of the host build with libFuzzer (clang, ASan + UBSan).
#   tests/fuzz/run.sh [SECONDS]     default 60
#   FUZZ_JOBS=N                     parallel fuzzing processes (default 4)
# Builds build/fuzz/host_link_fuzzer, grows build/fuzz/corpus from the seed corpus, keeps
# going after a failing input (saved in build/fuzz/artifacts) and prints the figures.
# Then the whole corpus is replayed through the real image on the virtual board
# (build/release/tests/fuzz/fuzz_image_replay; `make fuzz` builds it), which is slower:
# about a second of wall time an input, FUZZ_JOBS at a time.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
jobs=${FUZZ_JOBS:-4}
out=$root/build/fuzz
mkdir -p "$out/corpus" "$out/artifacts" "$out/obj" "$out/generated"
version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
cmake -DVERSION="$version" -DSOURCE_DIR="$root" -DOUTPUT="$out/generated/project_version.h" \
      -P "$root/cmake/project_version.cmake"

command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (scripts/install-deps.sh installs it)"; exit 2; }

flags=(-std=c++20 -O1 -g -Wall -Wextra -Werror -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -DDEVICE_REGISTERS_IN_HOST_MEMORY
       -I"$root/APP" -I"$root/Drivers/device/include" -I"$root/Drivers/hal/include" -I"$root/tests/host" -I"$out/generated")
sources=("$root"/APP/*.cpp "$root/tests/host/hal_host.cpp" "$root/tests/host/ds18b20_slave.cpp"
         "$root/tests/host/host_registers.cpp" "$root/tests/fuzz/host_link_fuzz.cpp")
objects=()
for src in "${sources[@]}"; do
  obj="$out/obj/$(basename "${src%.cpp}").o"
  objects+=("$obj")
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ "$0" -nt "$obj" ]; then
    clang++ "${flags[@]}" -c "$src" -o "$obj" &
  fi
done
wait
clang++ "${flags[@]}" "${objects[@]}" -o "$out/host_link_fuzzer"

cp -n "$root"/tests/fuzz/corpus/* "$out/corpus/" 2>/dev/null || true
before=$(ls "$out/corpus" | wc -l)
rm -f "$out"/artifacts/*

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
echo "fuzzing the host link for ${seconds} s with ${jobs} processes ..."
"$out/host_link_fuzzer" -fork="$jobs" -ignore_crashes=1 -max_total_time="$seconds" -max_len=4097 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$out/corpus" > "$out/fuzz.log" 2>&1 || true

runs=$(grep -Eo '^#[0-9]+' "$out/fuzz.log" | tail -1 | tr -d '#')
cov=$(grep -Eo 'cov: [0-9]+' "$out/fuzz.log" | tail -1 | cut -d' ' -f2)
after=$(ls "$out/corpus" | wc -l)
deaf=0; crashes=0
for a in "$out"/artifacts/*; do
  [ -e "$a" ] || continue
  report=$("$out/host_link_fuzzer" "$a" 2>&1 || true)
  if grep -q "host link deaf" <<<"$report"; then deaf=$((deaf + 1)); else crashes=$((crashes + 1)); fi
done
echo "inputs run:        ${runs:-0}"
echo "coverage:          ${cov:-?} edges"
echo "corpus:            ${before} -> ${after} inputs (build/fuzz/corpus)"
echo "sanitizer reports: ${crashes}"
echo "link left deaf:    ${deaf} inputs"
[ $((crashes + deaf)) -eq 0 ] || echo "failing inputs:    build/fuzz/artifacts (replay one: build/fuzz/host_link_fuzzer FILE)"

replay=$root/build/release/tests/fuzz/fuzz_image_replay
elf=$root/build/firmware/acquisition_firmware.elf
if [ -x "$replay" ] && [ -f "$elf" ]; then
  echo "replaying the corpus through the image on the virtual board ..."
  find "$out/corpus" -type f -print0 | xargs -0 -P "$jobs" -n 25 "$replay" --elf "$elf" > "$out/image_replay.log" 2>&1 || true
  replayed=$(grep -Eo '^[0-9]+ inputs replayed' "$out/image_replay.log" | awk '{n += $1} END {print n + 0}')
  failing=$(grep -cE 'identity: (DEAF|STOPPED|NO BOOT)' "$out/image_replay.log" || true)
  echo "on the image:      ${replayed} inputs, ${failing} left the link deaf or stopped the board"
  [ "$failing" -eq 0 ] || echo "failing inputs:    grep -E 'DEAF|STOPPED|NO BOOT' build/fuzz/image_replay.log"
else
  echo "on the image:      not replayed (build the image and the release build: make fuzz does)"
fi
