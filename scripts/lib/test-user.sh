#!/usr/bin/env bash
# The account the test sshd logs in: a password and a key pair. Idempotent.
set -euo pipefail
USER_NAME=tovarin_test
SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
if ! id "$USER_NAME" >/dev/null 2>&1; then
  "${SUDO[@]}" useradd -m -s /bin/sh "$USER_NAME"
fi
echo "$USER_NAME:tovarin-test-pw" | "${SUDO[@]}" chpasswd
