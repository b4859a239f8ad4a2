#!/usr/bin/env bash
# The layer check passes on the tree and fails, naming file and line, on a
# copy with one wrong include of each kind.
set -uo pipefail
SRC=$1/src
CHECK=$1/scripts/lib/check-layers.py
fail=0

if ! out=$("$CHECK" "$SRC"); then
  echo "the tree itself fails the layer check:"
  echo "$out"
  fail=1
fi

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
# file | include line | what the report must name
cases=(
  'storage/settings_manager.cpp|#include "windows/settings_window.h"|src/storage/settings_manager.cpp:2: storage must not include "windows/settings_window.h"'
  'sessions/base_session.cpp|#include "app/main_app_window.h"|src/sessions/base_session.cpp:2: sessions must not include "app/main_app_window.h"'
  'core/connection_details.cpp|#include "storage/settings_manager.h"|src/core/connection_details.cpp:2: core must not include "storage/settings_manager.h"'
  'core/connection_details.h|#include <QWidget>|src/core/connection_details.h:2: core must not include <QWidget>'
  'protocols/ftp/ftp_client.cpp|#include <QString>|src/protocols/ftp/ftp_client.cpp:2: protocols must not include <QString>'
  'protocols/serial/serial_client.cpp|#include <QtWidgets/QLabel>|src/protocols/serial/serial_client.cpp:2: serial must not include <QtWidgets/QLabel>'
  'storage/settings_manager.h|#include <QColor>|src/storage/settings_manager.h:2: storage must not include <QColor>'
  'common/timing.cpp|#include "common/ui_helpers.h"|src/common/timing.cpp:2: common must not include "common/ui_helpers.h"'
  'windows/history_window.cpp|#include "sessions/base_session.h"|src/windows/history_window.cpp:2: windows must not include "sessions/base_session.h"'
  'common/paths.cpp|#include "core/remote_name.h"|src/common/paths.cpp:2: common must not include "core/remote_name.h"'
)
for c in "${cases[@]}"; do
  IFS='|' read -r file include expected <<<"$c"
  rm -rf "$T/src" && cp -r "$SRC" "$T/src"
  sed -i "1a $include" "$T/src/$file"
  out=$("$CHECK" "$T/src")
  rc=$?
  if [ $rc -ne 1 ] || [[ "$out" != *"$expected"* ]]; then
    echo "$file with $include: exit $rc, expected 1 and \"$expected\"; got:"
    echo "$out"
    fail=1
  fi
done

# The libraries link what their layers may include, no more and no less, and a
# folder feeds only its own libraries.
# file | sed expression | what the report must name
link_cases=(
  'CMakeLists.txt|s/^\(target_link_libraries(tovarin_storage PUBLIC\)/\1 tovarin_sessions/|src/CMakeLists.txt: tovarin_storage links tovarin_sessions, a layer it may not include'
  'CMakeLists.txt|s/^\(target_link_libraries(tovarin_core PUBLIC\) tovarin_common/\1/|src/CMakeLists.txt: tovarin_core does not link tovarin_common, a layer it may include'
  'storage/CMakeLists.txt|$a target_sources(tovarin_app PRIVATE gadget.cpp)|src/storage/CMakeLists.txt: adds sources to tovarin_app, not a library of storage/'
)
for c in "${link_cases[@]}"; do
  IFS='|' read -r file expr expected <<<"$c"
  rm -rf "$T/src" && cp -r "$SRC" "$T/src"
  sed -i "$expr" "$T/src/$file"
  if cmp -s "$SRC/$file" "$T/src/$file"; then
    echo "$file: the case's change ($expr) changed nothing"
    fail=1
    continue
  fi
  out=$("$CHECK" "$T/src")
  rc=$?
  if [ $rc -ne 1 ] || [[ "$out" != *"$expected"* ]]; then
    echo "$file with $expr: exit $rc, expected 1 and \"$expected\"; got:"
    echo "$out"
    fail=1
  fi
done

# A file outside every layer is named too.
rm -rf "$T/src" && cp -r "$SRC" "$T/src"
mkdir -p "$T/src/gadgets" && echo '#pragma once' >"$T/src/gadgets/gadget.h"
out=$("$CHECK" "$T/src")
if [ $? -ne 1 ] || [[ "$out" != *"src/gadgets/gadget.h: in no layer"* ]]; then
  echo "a folder outside the table passed: $out"
  fail=1
fi
exit $fail
