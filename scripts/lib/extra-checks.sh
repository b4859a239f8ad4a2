#!/usr/bin/env bash
# Checks that run after the tests (scripts/test calls this when it runs them
# all). Every step runs even when an earlier one failed; the script fails when
# any did. Add a step by appending a line at the end:  step "<what>" <command...>
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
status=0
trap 'exit $status' EXIT

step() {
  local name=$1
  shift
  echo "== $name"
  local start=$SECONDS
  if "$@"; then
    echo "== $name: ok ($((SECONDS - start)) s)"
  else
    echo "== $name: FAILED ($((SECONDS - start)) s)"
    status=1
  fi
}

step "fuzz smoke runs (10 s each)" "$ROOT/scripts/fuzz" 10
step "SSH connection stress and link checks under ThreadSanitizer" bash -c 'B=$1/build/tsan; cmake -S "$1" -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVARIN_TSAN=ON -DTOVARIN_BENCH=OFF >/dev/null && cmake --build "$B" --target test_ssh_stress test_ssh_link && TSAN_OPTIONS="halt_on_error=1 exitcode=66" "$B/tests/protocols/test_ssh_stress" && TSAN_OPTIONS="halt_on_error=1 exitcode=66" "$B/tests/protocols/test_ssh_link"' _ "$ROOT"
step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer" "$ROOT/scripts/lib/asan-unit.sh"
step "includes follow the layers" /usr/bin/python3 "$ROOT/scripts/lib/check-layers.py" "$ROOT/src"
