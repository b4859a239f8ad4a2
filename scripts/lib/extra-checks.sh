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
