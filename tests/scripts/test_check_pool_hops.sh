#!/usr/bin/env bash
# The pool-hop check passes on the tree, fails naming file and line on a copy
# with one raw submit( of each form, and lets comments, texts and the pool's
# own files through.
set -uo pipefail
ROOT=$1
SRC=$ROOT/src
CHECK=$ROOT/scripts/lib/check-pool-hops.py
ALLOWED=$ROOT/scripts/lib/pool-hops-allowed.txt
fail=0

if ! out=$("$CHECK" "$SRC" "$ALLOWED"); then
  echo "the tree itself fails the pool-hop check:"
  echo "$out"
  fail=1
fi

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
# The tree's list, plus a file that may keep one raw call: one passes, two
# fail naming the list's bound.
{ cat "$ALLOWED"; echo 'src/sessions/ssh/ssh_terminal.cpp 1'; } >"$T/allowed.txt"
# file | line added after line 1 | expected exit | what the report must name ("" : nothing)
cases=(
  'sessions/ftp_session.cpp|void f() { WorkerPool::shared().submit([] {}); }|1|src/sessions/ftp_session.cpp:2: a pool'"'"'s submit( called directly'
  'protocols/reachability_probe.cpp|void f(WorkerPool* p) { p->submit([] {}); }|1|src/protocols/reachability_probe.cpp:2:'
  'common/output_queue.cpp|auto f = &WorkerPool::submit;|1|src/common/output_queue.cpp:2:'
  'core/remote_name.cpp|void f(WorkerPool\& p) { p . submit ([] {}); }|1|src/core/remote_name.cpp:2:'
  'sessions/ssh/ssh_terminal.cpp|void f() { WorkerPool::shared().submit([] {}); }|0|'
  'sessions/ssh/ssh_terminal.cpp|void f() { WorkerPool::shared().submit([] {}); WorkerPool::output().submit([] {}); }|1|allows 1'
  'sessions/ftp_session.cpp|// never WorkerPool::shared().submit(job) here|0|'
  'sessions/ftp_session.cpp|const char* t = "pool.submit(";|0|'
  'common/worker_pool.cpp|void f(WorkerPool\& p) { p.submit([] {}); }|0|'
)
for c in "${cases[@]}"; do
  IFS='|' read -r file line want expected <<<"$c"
  rm -rf "$T/src" && cp -rL "$SRC" "$T/src"
  sed -i "1a $line" "$T/src/$file"
  out=$("$CHECK" "$T/src" "$T/allowed.txt")
  rc=$?
  if [ $rc -ne "$want" ] || [[ "$out" != *"$expected"* ]]; then
    echo "$file with '$line': exit $rc, expected $want and \"$expected\"; got:"
    echo "$out"
    fail=1
  fi
done

# A listed file with fewer calls left passes with a note; a malformed line fails.
{ cat "$ALLOWED"; echo 'src/sessions/ftp_session.cpp 3'; } >"$T/fewer.txt"
rm -rf "$T/src" && cp -rL "$SRC" "$T/src"
out=$("$CHECK" "$T/src" "$T/fewer.txt")
rc=$?
if [ $rc -ne 0 ] || [[ "$out" != *"note: src/sessions/ftp_session.cpp: 0 direct call(s) left, 3 allowed"* ]]; then
  echo "a list with a converted file: exit $rc; got:"
  echo "$out"
  fail=1
fi
printf 'src/app/main_window_sessions.cpp\n' >"$T/bad.txt"
out=$("$CHECK" "$T/src" "$T/bad.txt")
if [ $? -ne 1 ] || [[ "$out" != *"bad.txt:1: want 'src/<file> <count>'"* ]]; then
  echo "a malformed list line passed: $out"
  fail=1
fi
exit $fail
