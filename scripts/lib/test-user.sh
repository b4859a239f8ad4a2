#!/usr/bin/env bash
# The local account the test sshd and vsftpd log in. No password of it is
# written anywhere in the repository:
# - each test run gives it a fresh random password (unless another run is in
#   progress; runs then share the current one), kept in a file only the
#   runner can read (password_file below), which the test fixtures read;
# - the machine's own sshd refuses the account (a drop-in DenyUsers), so the
#   password works only against the test servers, which run their own config.
# Usage: test-user.sh <lock fd>. The caller opens run.lock next to the
# password file on that fd and keeps it open for the whole run; this script
# leaves a shared lock on it.
# Without an fd it makes the account and a password and takes no lock.
set -euo pipefail
USER_NAME=tovarin_peer
# The account earlier versions made, with a password that was published: the
# system's sshd refuses it too.
OLD_USER_NAME=tovarin_test
LOCK_FD=${1:-}
SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi

runner_home=$(getent passwd "$(id -u)" | cut -d: -f6)
password_file=$runner_home/.local/state/tovarin-test/password

if ! id "$USER_NAME" >/dev/null 2>&1; then
  "${SUDO[@]}" useradd -m -s /bin/sh "$USER_NAME"
fi

# Refused by the system's sshd; reloaded only where one runs.
dropin=/etc/ssh/sshd_config.d/tovarin-test-user.conf
if [ -d /etc/ssh/sshd_config.d ] && ! grep -qsx "DenyUsers $USER_NAME $OLD_USER_NAME" "$dropin"; then
  printf '# Test accounts of Tovarin: their passwords log in only to the test servers.\nDenyUsers %s %s\n' \
    "$USER_NAME" "$OLD_USER_NAME" | "${SUDO[@]}" tee "$dropin" >/dev/null
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet ssh 2>/dev/null; then
    "${SUDO[@]}" systemctl reload ssh
  elif [ -r /run/sshd.pid ] && "${SUDO[@]}" kill -0 "$(cat /run/sshd.pid)" 2>/dev/null; then
    "${SUDO[@]}" kill -HUP "$(cat /run/sshd.pid)"
  fi
fi

new_password() {
  local pw
  pw=$(head -c 24 /dev/urandom | base64 | tr -d '/+=\n')
  mkdir -p -m 700 "$(dirname "$password_file")"
  (umask 077 && printf '%s\n' "$pw" >"$password_file.new")
  echo "$USER_NAME:$pw" | "${SUDO[@]}" chpasswd
  mv -f "$password_file.new" "$password_file"
}

if [ -z "$LOCK_FD" ]; then
  new_password
elif flock -x -n "$LOCK_FD"; then
  # No other run: a password of this run's own.
  new_password
  flock -s "$LOCK_FD"
else
  flock -s "$LOCK_FD"
  [ -s "$password_file" ] || { echo "test account: $password_file missing" >&2; exit 1; }
fi
