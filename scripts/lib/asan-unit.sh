#!/usr/bin/env bash
# Builds the unit tests with AddressSanitizer and UndefinedBehaviorSanitizer in
# a build folder of their own and runs them; leaks count as faults here.
# A Debug build keeps the compile short on a small CI machine, and unit tests
# that link the widget library are left out: they would compile all of it again
# (the full suite under sanitizers: configure with -DTOVARIN_SANITIZE=ON).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
B="${TOVARIN_ASAN_BUILD_DIR:-$ROOT/build/asan-unit}"
# Configured every time: the target list below is read from build.ninja, which
# must follow tests that moved or were added since the folder was made.
cmake -S "$ROOT" -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVARIN_SANITIZE=ON \
  -DTOVARIN_BENCH=OFF >/dev/null
cd "$B"
all_targets=$(ninja -t targets all)
targets=()
names=()
for name in $(ctest -N -L unit | sed -n 's/^ *Test *#[0-9]*: *\([^ ]*\).*/\1/p'); do
  exe=$(printf '%s\n' "$all_targets" | awk -F': ' -v n="$name" \
    '!f && $2 ~ /EXECUTABLE/ && $1 ~ ("^tests/.*/" n "$") { print $1; f = 1 }')
  [ -n "$exe" ] || { echo "no build target for unit test $name" >&2; exit 1; }
  # Whole output read (no grep -q): an early exit would fail the pipe.
  if [[ $(ninja -t query "$exe") == *libtovarin_common_widgets.a* ]]; then
    continue
  fi
  targets+=("$exe")
  names+=("$name")
done
[ ${#names[@]} -gt 0 ] || { echo "no unit tests found" >&2; exit 1; }
ninja "${targets[@]}"
regex="^($(IFS='|'; echo "${names[*]}"))\$"
ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --output-on-failure --no-tests=error -j "$(nproc)" -L unit -R "$regex"
