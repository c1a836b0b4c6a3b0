#!/usr/bin/env bash
# Mutation campaign against the test suite. Each tests/mutants/*.patch is a small
# fault of the kind engineers make, and its header names the tests that must catch it:
#
#   Tests: <ctest regular expression>
#
# (text before the diff, which git apply skips). For each patch: apply it to the
# working tree, rebuild the image and the host build, run the named tests, revert.
# The mutant is killed when they fail. A patch that no longer applies is stale: the
# code moved, so re-target it (make the change by hand, `git diff > the.patch`, keep
# the header) or drop it with the code it faulted.
#
#   tests/mutants/run.sh [--all | --tests REGEX] [PATCH...]    every patch when none is named
#     --all          run the whole suite instead of the named tests (does anything catch it?)
#     --tests REGEX  run these tests instead (say, only those that boot the image)
#   JOBS=4    compile and test jobs
#
# Prints one line a mutant (killed, SURVIVED, STALE, NO TESTS, BUILD FAILS) and exits
# non-zero unless every mutant was killed. Files the patches touch must be clean.
set -uo pipefail

cd "$(dirname "$0")/../.."
JOBS="${JOBS:-4}"
LOG_DIR=build/mutants
mkdir -p "$LOG_DIR"

tests_instead=""
if [[ "${1:-}" == "--all" ]]; then
  tests_instead="."
  shift
elif [[ "${1:-}" == "--tests" ]]; then
  tests_instead="$2"
  shift 2
fi
patches=("$@")
if [[ ${#patches[@]} -eq 0 ]]; then patches=(tests/mutants/*.patch); fi

build() {
  cmake --build --preset firmware -j "$JOBS" && cmake --build --preset host -j "$JOBS"
}

applied=""
revert() {
  if [[ -n "$applied" ]]; then git apply -R "$applied" && applied=""; fi
}
# However the run ends, the tree and its builds are left unmutated.
finish() {
  revert
  build >"$LOG_DIR/rebuild.log" 2>&1 || echo "the unmutated tree does not build: $LOG_DIR/rebuild.log"
}
trap finish EXIT
trap 'exit 130' INT TERM

# A fresh clone has no build trees yet: configure and build them once, unmutated.
if [[ ! -d build/firmware || ! -d build/host ]]; then
  make firmware host JOBS="$JOBS" >"$LOG_DIR/first-build.log" 2>&1 || {
    echo "the unmutated tree does not build: $LOG_DIR/first-build.log"
    exit 1
  }
fi

failures=0
for patch in "${patches[@]}"; do
  name=$(basename "$patch" .patch)
  log="$LOG_DIR/$name.log"
  regex=$(sed -n 's/^Tests: *//p' "$patch" | head -n 1)
  if [[ -n "$tests_instead" ]]; then regex="$tests_instead"; fi
  if ! git apply --check "$patch" 2>"$log"; then
    echo "STALE        $name (does not apply: $log)"
    failures=$((failures + 1))
    continue
  fi
  git apply "$patch" && applied="$patch"
  if ! build >"$log" 2>&1; then
    echo "BUILD FAILS  $name ($log)"
    failures=$((failures + 1))
  elif [[ $(ctest --test-dir build/host -N -R "$regex" | sed -n 's/^Total Tests: //p') -eq 0 ]]; then
    echo "NO TESTS     $name (nothing matches '$regex')"
    failures=$((failures + 1))
  elif ctest --preset host -R "$regex" -j "$JOBS" >>"$log" 2>&1; then
    echo "SURVIVED     $name ($regex)"
    failures=$((failures + 1))
  else
    echo "killed       $name by: $(grep -oP '^\s*\d+ - \K\S+' "$log" | sort -u | paste -sd ' ')"
  fi
  revert
done
exit $((failures > 0))
