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

# The concurrency tests in a ThreadSanitizer build of their own. Qt is not
# built with it: scripts/lib/tsan.supp leaves Qt's inside alone.
tsan_tests() {
  local B=$ROOT/build/tsan
  local tests=(protocols/test_ssh_stress protocols/test_ssh_link protocols/test_ssh_tunnels protocols/test_telnet_client
    protocols/test_probe common/test_worker_pool common/test_post_to_ui common/test_post_to_ui_life
    app/test_registry sessions/test_ssh_session storage/test_session_log)
  cmake -S "$ROOT" -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVARIN_TSAN=ON \
    -DTOVARIN_BENCH=OFF >/dev/null || return 1
  cmake --build "$B" --target "${tests[@]##*/}" || return 1
  local t
  for t in "${tests[@]}"; do
    echo "-- $t"
    QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy TOVARIN_RECYCLE_BIN_IN_HOME=1 \
      TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$ROOT/scripts/lib/tsan.supp" \
      "$B/tests/$t" || return 1
  done
}

step "fuzz smoke runs (10 s each)" "$ROOT/scripts/fuzz" 10
step "worker pool, UI post queue, registry, SSH session, session logs, connection stress, link, tunnels, Telnet client and reachability probe checks under ThreadSanitizer" tsan_tests
step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer" "$ROOT/scripts/lib/asan-unit.sh"
step "includes follow the layers" /usr/bin/python3 "$ROOT/scripts/lib/check-layers.py" "$ROOT/src"
step "Debian package: lintian, desktop entry, metainfo, unpacked program started by an ordinary account" "$ROOT/scripts/lib/package-check.sh"
