#!/usr/bin/env bash
# Undoes what earlier versions of scripts/test did to the machine: the system
# accounts tovarin_test (whose password was published) and tovarin_peer, the
# drop-in that kept them out of the system's sshd, and the password file of
# tovarin_peer. Today's test account exists only inside the test servers'
# own mount namespaces (tests/support/test_account.h).
# Each account is first locked and expired (no password and no key logs it in
# any more), then removed with its home. An account still running processes
# stays locked and is removed by a later run. The drop-in goes once no listed
# account is left; the system's sshd is not reloaded (without the accounts
# the drop-in has nothing to refuse).
# The environment can point it elsewhere, to try it on throwaway accounts:
#   TOVARIN_OLD_TEST_ACCOUNTS  names (default "tovarin_test tovarin_peer")
#   TOVARIN_OLD_TEST_DROPIN    the drop-in file
#   TOVARIN_OLD_TEST_STATE     the folder of the old password file and its lock
set -euo pipefail
read -r -a accounts <<<"${TOVARIN_OLD_TEST_ACCOUNTS:-tovarin_test tovarin_peer}"
dropin=${TOVARIN_OLD_TEST_DROPIN:-/etc/ssh/sshd_config.d/tovarin-test-user.conf}
runner_home=$(getent passwd "$(id -u)" | cut -d: -f6)
state=${TOVARIN_OLD_TEST_STATE:-$runner_home/.local/state/tovarin-test}
SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo -n); fi

left=0
for name in "${accounts[@]}"; do
  getent passwd "$name" >/dev/null || continue
  echo "Removing the old test account $name"
  "${SUDO[@]}" usermod -L -e 1 "$name"
  # userdel -r also says when the account had no mail spool.
  if ! why=$("${SUDO[@]}" userdel -r "$name" 2>&1) && getent passwd "$name" >/dev/null; then
    echo "  not removed ($why): it stays locked; a later run removes it"
    left=1
  fi
done

if [ $left -eq 0 ] && [ -e "$dropin" ]; then
  # Only the file an earlier version wrote: a DenyUsers line of the accounts.
  if grep -qx "DenyUsers [a-z0-9_ ]*" "$dropin" && [ "$(grep -cv '^#' "$dropin")" -eq 1 ]; then
    echo "Removing $dropin"
    "${SUDO[@]}" rm -f -- "$dropin"
  fi
fi

if [ $left -eq 0 ]; then
  rm -f -- "$state/password" "$state/password.new" "$state/run.lock"
  rmdir -- "$state" 2>/dev/null || true
fi
