#!/usr/bin/env bash
# The running program keeps the passwords it decrypts out of core files and
# out of other processes of the same user: its core-file limit is 0 and it is
# not dumpable, which the kernel shows by giving its /proc files to root.
# Run as root, the program runs under a user id of no account (65534) so that
# the owner tells; the folders it uses are temporary ones.
# Usage: test_memory_private.sh <tovarin executable> hardened|plain
set -uo pipefail
exe=$1
mode=$2
tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 711 "$tmp"
mkdir -m 700 "$tmp/home"

as_user=()
uid=$(id -u)
if [ "$uid" -eq 0 ]; then
  uid=65534
  chown "$uid:$uid" "$tmp/home"
  as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --)
fi
# A core limit that allows cores, so that only the program can have lowered it.
ulimit -S -c unlimited 2>/dev/null || ulimit -S -c "$(ulimit -H -c)"
start_limit=$(ulimit -S -c)

env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp/home" QT_QPA_PLATFORM=offscreen \
  TOVARIN_RECYCLE_BIN_IN_HOME=1 XDG_RUNTIME_DIR="$tmp/home" \
  "${as_user[@]}" "$exe" >"$tmp/out" 2>&1 &
pid=$!

# Well past the start of main: the key file is made after it.
for _ in $(seq 200); do
  [ -e "$tmp/home/.terminal_app.key" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -e "$tmp/home/.terminal_app.key" ] || ! kill -0 "$pid" 2>/dev/null; then
  echo "the program did not start"; cat "$tmp/out"; exit 1
fi

failures=0
core=$(awk '/^Max core file size/ {print $5 " " $6}' "/proc/$pid/limits")
owner=$(stat -c %u "/proc/$pid/status")
if [ "$mode" = hardened ]; then
  [ "$core" = "0 0" ] || { echo "core file size limit is '$core', expected '0 0'"; failures=$((failures + 1)); }
  [ "$owner" = 0 ] || { echo "/proc/$pid is owned by $owner: the process is dumpable"; failures=$((failures + 1)); }
else
  # A Debug build leaves both as they were, so that a developer gets a core.
  [ "${core%% *}" != 0 ] || [ "$start_limit" = 0 ] || { echo "core limit lowered in a $mode build"; failures=$((failures + 1)); }
  [ "$owner" = "$uid" ] || { echo "/proc/$pid is owned by $owner in a $mode build"; failures=$((failures + 1)); }
fi
kill -0 "$pid" 2>/dev/null || { echo "the program ended"; cat "$tmp/out"; failures=$((failures + 1)); }
echo "core limit '$core', /proc owner $owner (program uid $uid): $failures failed"
[ $failures -eq 0 ]
