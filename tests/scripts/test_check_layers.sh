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

# A file outside every layer is named too.
rm -rf "$T/src" && cp -r "$SRC" "$T/src"
mkdir -p "$T/src/gadgets" && echo '#pragma once' >"$T/src/gadgets/gadget.h"
out=$("$CHECK" "$T/src")
if [ $? -ne 1 ] || [[ "$out" != *"src/gadgets/gadget.h: in no layer"* ]]; then
  echo "a folder outside the table passed: $out"
  fail=1
fi
exit $fail
