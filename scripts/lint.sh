#!/usr/bin/env bash
# Static analysis of the firmware's own sources (APP/, Core/, Drivers/): cppcheck and
# clang-tidy, both with the compile commands of the image build, so they see the code
# as the cross compiler does (newlib and the Cortex-M7 target). Fails on any finding.
#   LINT_BUILD_DIR  build directory whose compile_commands.json is used (build/firmware)
#   LINT_JOBS       parallel jobs (at most 8)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LINT_BUILD_DIR:-$root/build/firmware}
jobs=${LINT_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8

for tool in cppcheck clang-tidy run-clang-tidy arm-none-eabi-g++; do
  command -v "$tool" >/dev/null || { echo "lint: $tool is missing (scripts/install-deps.sh installs it)"; exit 2; }
done

if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-none-eabi.cmake" \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
fi

status=0

echo "== cppcheck"
# comparePointers: the start-up code walks the sections between linker symbols (_sdata.._edata).
if ! cppcheck --project="$build/compile_commands.json" --file-filter="$root/*" \
      --enable=warning,style,performance,portability --std=c++20 --platform=unix32 \
      --suppress=missingIncludeSystem --suppress=useStlAlgorithm \
      --suppress="comparePointers:$root/Core/Startup/*" \
      --suppress="constParameter:$root/Drivers/hal/*" \
      --suppress="unreachableCode:$root/Core/Src/main.cpp" \
      --inline-suppr --error-exitcode=1 --quiet -j "$jobs" -i "$root/build"; then
  status=1
fi

echo "== clang-tidy"
# clang parses the cross build's commands as the Arm target, with the cross compiler's
# own system headers (newlib, libstdc++ for thumb/v7e-m/nofp).
extra=(-extra-arg=--target=arm-none-eabi)
while read -r dir; do
  extra+=("-extra-arg=-isystem$(realpath "$dir")")
done < <(echo | arm-none-eabi-g++ -mcpu=cortex-m7 -mthumb -mfloat-abi=soft -E -x c++ - -v 2>&1 |
         sed -n '/#include <...> search starts here/,/End of search list/p' | sed -n 's/^ \(\/.*\)/\1/p')
if ! run-clang-tidy -quiet -j "$jobs" -p "$build" "${extra[@]}" "$root/(APP|Core|Drivers)/" \
      > "$build/clang-tidy.log" 2>&1; then
  sed 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log" | grep -E "(warning|error):" | sort -u ||
    tail -20 "$build/clang-tidy.log"
  status=1
fi

echo "== variables shared with interrupts"
# Debian's interpreter: python3-clang-14 is installed for it.
if ! /usr/bin/python3 "$root/scripts/shared_volatile.py" "$build" "$root"; then
  status=1
fi

if [ $status -eq 0 ]; then
  echo "lint: clean (cppcheck, clang-tidy and the shared-variable rule on APP/, Core/, Drivers/)"
else
  echo "lint: findings above"
fi
exit $status
