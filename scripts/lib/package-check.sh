#!/usr/bin/env bash
# Builds the Debian package and checks it as a user would meet it: lintian,
# the desktop entry and AppStream validators, the files it holds, and the
# program unpacked into a temporary root (dpkg-deb -x; nothing is installed)
# started by an ordinary account with a fresh home, for which the program's
# own folder is read-only. The account exists only in the program's own mount
# namespace (copies of /etc/passwd and /etc/group with it added, bind-mounted
# there), as the test servers' account does: nothing on the machine changes.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
ACCOUNT=tovarin_peer
TITLE="Multi-Protocol Remote Control Center"

fail() { echo "package check: $*"; exit 1; }

deb=$("$ROOT/scripts/package" | tail -n 1) || fail "scripts/package failed"
[ -f "$deb" ] || fail "no package built"
echo "-- $(basename "$deb")"
case $(basename "$deb") in
  tovarin_*_"$(dpkg --print-architecture)".deb) ;;
  *) fail "unexpected package name $(basename "$deb")" ;;
esac

echo "-- lintian"
lintian --fail-on error,warning --display-info "$deb" || fail "lintian reported problems"

tmp=$(mktemp -d /tmp/tovarin-package.XXXXXX)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 755 "$tmp"
root=$tmp/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"

echo "-- contents"
expected=(
  usr/bin/tovarin
  usr/share/tovarin/logo.ico
  usr/share/tovarin/reconnect_sound.mp3
  usr/share/applications/org.tovarin.tovarin.desktop
  usr/share/metainfo/org.tovarin.tovarin.metainfo.xml
  usr/share/icons/hicolor/scalable/apps/tovarin.svg
  usr/share/man/man1/tovarin.1.gz
  usr/share/doc/tovarin/copyright
  usr/share/doc/tovarin/changelog.gz
)
for size in 16 22 24 32 48 64 128 256; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/tovarin.png")
done
for f in "${expected[@]}"; do
  [ -f "$root/$f" ] || fail "the package lacks /$f"
done
for size in 16 22 24 32 48 64 128 256; do
  got=$(file -b "$root/usr/share/icons/hicolor/${size}x${size}/apps/tovarin.png")
  [[ $got == "PNG image data, $size x $size,"* ]] || fail "${size}x${size} icon is: $got"
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libqt6widgets6 libssh-4 libcurl4 libtelnet2 libsdl2-mixer-2.0-0 libssl3; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib"
done
man -l "$root/usr/share/man/man1/tovarin.1.gz" >/dev/null 2>"$tmp/man.err" || fail "man page does not format"
[ -s "$tmp/man.err" ] && { cat "$tmp/man.err"; fail "man page warnings"; }

echo "-- desktop-file-validate"
desktop-file-validate "$root/usr/share/applications/org.tovarin.tovarin.desktop" \
  >"$tmp/dfv" 2>&1
cat "$tmp/dfv"
[ ! -s "$tmp/dfv" ] || fail "desktop entry is not clean"

echo "-- appstreamcli validate"
appstreamcli validate --no-net --explain \
  "$root/usr/share/metainfo/org.tovarin.tovarin.metainfo.xml" || fail "metainfo is not valid"

echo "-- unpacked program, started by $ACCOUNT"
# A number no account or group has, as tests/support/test_account.cpp picks.
uid=65600
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
mkdir "$tmp/account"
{ grep -v "^$ACCOUNT:" /etc/passwd; echo "$ACCOUNT:x:$uid:$uid::$tmp/home:/bin/sh"; } >"$tmp/account/passwd"
{ grep -v "^$ACCOUNT:" /etc/group; echo "$ACCOUNT:x:$uid:"; } >"$tmp/account/group"
chmod 644 "$tmp/account/passwd" "$tmp/account/group"
exe=$root/usr/bin/tovarin
"$exe" --version | grep -qx "tovarin $(dpkg-deb -f "$deb" Version)" || fail "--version does not give the package's version"

# A private X server; it writes its display number when it is ready.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for() {  # wait_for <seconds> <command...>: polls until the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
has_line() { grep -q . "$1" 2>/dev/null; }
wait_for 20 has_line "$tmp/display" || fail "Xvfb did not start"
display=:$(head -n 1 "$tmp/display")

# run_app <home> <tree> <out>: starts <tree>'s program as the account, with its
# own folder as working folder, so nothing may be written there either.
run_app() {
  local home=$1 tree=$2 out=$3
  # A runtime folder of its own, or Qt makes /tmp/runtime-<name>.
  mkdir -p "$home" "$home.run"
  chmod 700 "$home.run"
  chown "$uid:$uid" "$home" "$home.run"
  (cd "$tree/usr/bin" && exec unshare --mount --propagation private -- sh -c \
    'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && shift 2 && exec "$@"' \
    sh "$tmp/account/passwd" "$tmp/account/group" \
    setpriv --reuid="$uid" --regid="$uid" --clear-groups \
    env -i HOME="$home" XDG_RUNTIME_DIR="$home.run" PATH=/usr/bin:/bin DISPLAY="$display" \
    SDL_AUDIODRIVER=dummy ${QT_QPA_PLATFORM_OVERRIDE:+QT_QPA_PLATFORM=$QT_QPA_PLATFORM_OVERRIDE} \
    "$tree/usr/bin/tovarin" >"$out" 2>&1) &
  app_pid=$!
}
stop_app() {
  kill "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
  app_pid=""
}
window_id() { xwininfo -display "$display" -root -tree | awk -v t="\"$TITLE\":" 'index($0, t) {print $1; exit}'; }
window_shown() { [ -n "$(window_id)" ]; }
window_gone() { [ -z "$(window_id)" ]; }
has_file() { [ -e "$1" ]; }

touch "$tmp/before"
sleep 0.01
home=$tmp/home
run_app "$home" "$root" "$tmp/out"
wait_for 60 window_shown || { cat "$tmp/out"; fail "no window titled '$TITLE'"; }
win=$(window_id)
# Start-up has made the stores: the key file first, the recycle bin in the
# home folder (the program's folder is not writable for this account).
wait_for 30 has_file "$home/.tovarin_recycle_bin/" || { cat "$tmp/out"; fail "no recycle bin in the home folder"; }
[ "$(stat -c %a "$home/.terminal_app.key")" = 600 ] || fail "key file missing or not 0600"
# The icon was found and loaded: the window carries it.
xprop -display "$display" -id "$win" _NET_WM_ICON | grep -q '_NET_WM_ICON(CARDINAL) = ' ||
  fail "the window has no icon"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended by itself"
stop_app
wait_for 20 window_gone || fail "the window outlived its program"
echo "program said:"; cat "$tmp/out"
if grep -E "Peringatan|not found|Could not" "$tmp/out"; then fail "a resource was not found"; fi
changed=$(find "$root" -newer "$tmp/before")
[ -z "$changed" ] || fail "written beside the program: $changed"
for f in .terminal_app.key .tovarin_recycle_bin; do
  [ -e "$home/$f" ] || fail "$f not in the home folder"
done
echo "home folder after start-up: $(cd "$home" && ls -A | tr '\n' ' ')"

echo "-- the release build's own program finds them in its build folder"
build_dir=$(dirname "$deb")
home3=$tmp/home3
mkdir -p "$home3"
# As the runner, so the recycle bin is kept in the home folder, not in the build.
(cd "$tmp" && exec env -i HOME="$home3" PATH=/usr/bin:/bin DISPLAY="$display" SDL_AUDIODRIVER=dummy \
  TOVARIN_RECYCLE_BIN_IN_HOME=1 "$build_dir/src/tovarin" >"$tmp/out3" 2>&1) &
app_pid=$!
wait_for 60 window_shown || { cat "$tmp/out3"; fail "the build's program shows no window"; }
win=$(window_id)
xprop -display "$display" -id "$win" _NET_WM_ICON | grep -q '_NET_WM_ICON(CARDINAL) = ' ||
  fail "the build's program window has no icon"
stop_app
if grep -E "Peringatan|not found|Could not" "$tmp/out3"; then fail "the build's program missed a resource"; fi

echo "-- the same program without its resources says so"
bare=$tmp/bare
cp -a "$root" "$bare"
rm -r "$bare/usr/share/tovarin"
QT_QPA_PLATFORM_OVERRIDE=offscreen run_app "$tmp/home2" "$bare" "$tmp/out2"
said_both() {
  grep -q "Peringatan: File ikon 'logo.ico' tidak ditemukan di path yang dicari." "$tmp/out2" &&
    grep -q "Warning: Sound file '.*reconnect_sound.mp3' not found" "$tmp/out2"
}
wait_for 60 said_both || { cat "$tmp/out2"; stop_app; fail "missing resources went unnoticed"; }
stop_app
echo "package check: ok"
