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

# Every test binary that talks SSH, and the other concurrency tests, in a
# ThreadSanitizer build of their own, TOVARIN_TSAN_JOBS (4) at a time, the
# longest first. Qt, libvips and Xlib are not built with it:
# scripts/lib/tsan.supp leaves their insides alone.
TSAN_TESTS=(sessions/test_ssh_reconnect sessions/test_ssh_transfers protocols/test_sftp_transfers
  protocols/test_ssh_link protocols/test_ssh_jump protocols/test_ssh_tunnels sessions/test_ssh_file_operations sessions/test_ssh_viewers
  sessions/test_ssh_terminal app/test_head_command sessions/test_ssh_session
  windows/test_diagnostics_windows sessions/test_ssh_browser protocols/test_ssh_client
  protocols/test_sftp_hostile app/test_registry app/test_grid_top_bars protocols/test_ssh_stress
  sessions/test_ssh_hostile_names sessions/test_ssh_ui_stall app/test_recycle_bin_keys
  app/test_keyboard_focus app/test_idle_ssh recycle_bin/test_recycle_bin_hostile
  app/test_accessibility protocols/test_telnet_client protocols/test_probe
  recycle_bin/test_recycle_bin_remote sessions/test_session_host common/test_worker_pool
  protocols/test_ssh_harness common/test_post_to_ui common/test_post_to_ui_life
  sessions/test_ssh_reconnect_delays storage/test_session_log app/test_session_logs
  sessions/test_ssh_tunnels_ui sessions/test_full_terminal_line_kinds
  app/test_full_terminal_session)

# tsan_one build test logdir: runs one binary, says how it went; the report
# (or the last lines of a failure) follows a FAILED line.
tsan_one() {
  local B=$1 t=$2 log=$3/${2//\//_}.log start=$SECONDS
  QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy TOVARIN_RECYCLE_BIN_IN_HOME=1 \
    TOVARIN_SOURCE_DIR=$ROOT TOVARIN_BUILD_DIR=$B \
    TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$ROOT/scripts/lib/tsan.supp" \
    timeout 900 "$B/tests/$t" --gtest_color=no >"$log" 2>&1
  local rc=$?
  if [ $rc -eq 0 ]; then
    echo "-- $t: ok ($((SECONDS - start)) s)"
    return 0
  fi
  echo "-- $t: FAILED, exit $rc ($((SECONDS - start)) s); $log:"
  if grep -q 'WARNING: ThreadSanitizer' "$log"; then
    sed -n '/WARNING: ThreadSanitizer/,/^SUMMARY: ThreadSanitizer/p' "$log" | head -80
  else
    tail -40 "$log"
  fi
  return 1
}

tsan_tests() {
  local B=$ROOT/build/tsan
  cmake -S "$ROOT" -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVARIN_TSAN=ON \
    -DTOVARIN_BENCH=OFF >/dev/null || return 1
  cmake --build "$B" --target "${TSAN_TESTS[@]##*/}" || return 1
  local logs=$B/tsan-logs jobs=${TOVARIN_TSAN_JOBS:-4} running=0 failed=0 t
  rm -rf "$logs" && mkdir -p "$logs"
  for t in "${TSAN_TESTS[@]}"; do
    tsan_one "$B" "$t" "$logs" &
    if ((++running >= jobs)); then
      wait -n || failed=1
      ((running--))
    fi
  done
  while ((running > 0)); do
    wait -n || failed=1
    ((running--))
  done
  return $failed
}

# Only the ThreadSanitizer step:  scripts/lib/extra-checks.sh tsan
if [ "${1:-}" = tsan ]; then
  step "SSH and concurrency tests under ThreadSanitizer" tsan_tests
  exit
fi

step "fuzz smoke runs (10 s each)" "$ROOT/scripts/fuzz" 10
step "SSH and concurrency tests under ThreadSanitizer" tsan_tests
step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer" "$ROOT/scripts/lib/asan-unit.sh"
step "includes follow the layers" /usr/bin/python3 "$ROOT/scripts/lib/check-layers.py" "$ROOT/src"
step "hops off the UI thread go through the guarded helpers" /usr/bin/python3 "$ROOT/scripts/lib/check-pool-hops.py" "$ROOT/src"
step "Debian package: lintian, desktop entry, metainfo, unpacked program started by an ordinary account" "$ROOT/scripts/lib/package-check.sh"
