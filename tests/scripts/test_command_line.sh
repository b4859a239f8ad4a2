#!/usr/bin/env bash
# The program's command line, run as a user runs it: no display at all, so
# --help and --version must answer before any window is made.
# Usage: test_command_line.sh <tovarin executable> <version>
set -uo pipefail
exe=$1
version=$2
failures=0
checks=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# check <name> <expected exit> <stdout pattern|-> <stderr pattern|-> -- args...
check() {
  local name=$1 want_rc=$2 out_re=$3 err_re=$4
  shift 5
  checks=$((checks + 1))
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$tmp/home" \
    timeout 20 "$exe" "$@" >"$tmp/out" 2>"$tmp/err"
  local rc=$?
  local ok=1
  [ "$rc" -eq "$want_rc" ] || { echo "$name: exit $rc, expected $want_rc"; ok=0; }
  if [ "$out_re" = - ]; then
    [ ! -s "$tmp/out" ] || { echo "$name: unexpected standard output"; ok=0; }
  elif ! grep -Eq -- "$out_re" "$tmp/out"; then
    echo "$name: standard output lacks /$out_re/"; ok=0
  fi
  if [ "$err_re" = - ]; then
    [ ! -s "$tmp/err" ] || { echo "$name: unexpected standard error"; ok=0; }
  elif ! grep -Eq -- "$err_re" "$tmp/err"; then
    echo "$name: standard error lacks /$err_re/"; ok=0
  fi
  if [ $ok -eq 0 ]; then
    echo "--- stdout"; cat "$tmp/out"; echo "--- stderr"; cat "$tmp/err"
    failures=$((failures + 1))
  fi
}

v=${version//./\\.}
check "--version"     0 "^tovarin $v\$"             - -- --version
check "-v"            0 "^tovarin $v\$"             - -- -v
check "--help"        0 '^Usage: tovarin \[options\]' - -- --help
check "-h"            0 '--version +Shows the version' - -- -h
check "unknown long"  2 - "^tovarin: Unknown option 'frobnicate'\.\$" -- --frobnicate
check "unknown short" 2 - "Unknown option 'x'" -- -x
check "argument"      2 - "^tovarin: unexpected argument 'host\.example'\.\$" -- host.example
check "Qt's own"      2 - "Unknown option 'platform'" -- -platform offscreen
check "help and more" 2 - "unexpected argument 'extra'" -- --help extra
check "hint"          2 - "^Try 'tovarin --help' for more information\.\$" -- --nope
# The help lists no toolkit options that would then be refused.
check "no Qt options" 0 '^Options:' - -- --help
checks=$((checks + 1))
if grep -q -- '--help-all\|-platform' "$tmp/out"; then
  echo "--help lists Qt's options"; failures=$((failures + 1))
fi
# Nothing of the user's is made by asking for help.
checks=$((checks + 1))
if [ -e "$tmp/home" ]; then
  echo "the home folder was written to"; failures=$((failures + 1))
fi
echo "$((checks - failures)) passed, $failures failed"
[ $failures -eq 0 ]
