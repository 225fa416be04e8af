#!/bin/sh
# wayland-session.sh - a private headless Wayland desktop for one test.
#   wayland-session.sh up DIR [portal]   headless sway (+ session bus, PipeWire, WirePlumber
#                                        and the desktop portals with "portal"); writes DIR/env
#   wayland-session.sh run DIR CMD...    runs CMD as the desktop's user inside that environment
#   wayland-session.sh down DIR          stops everything that "up" started
# env: VEXORA_WAYLAND_USER (default vexora-wtest), VEXORA_XDPW (the rebuilt wlroots portal),
#      VEXORA_BG (background RRGGBB, default 204060), VEXORA_SIZE (default 1280x720)
#
# sway refuses to run as root, and the portal refuses callers running as root, so under
# root everything runs as an unprivileged user created here; otherwise as the caller.
set -eu
U=${VEXORA_WAYLAND_USER:-vexora-wtest}
BG=${VEXORA_BG:-204060}
SIZE=${VEXORA_SIZE:-1280x720}
cmd=${1:?usage}; shift

asuser() {
  # shellcheck disable=SC2046
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid="$U" --regid="$U" --init-groups -- env -i $(cat "$DIR/env") "$@"
  else
    env -i $(cat "$DIR/env") "$@"
  fi
}

case "$cmd" in
up)
  DIR=${1:?dir}; MODE=${2:-sway}
  if [ "$MODE" = portal ]; then
    [ -x "${VEXORA_XDPW:-}" ] || { echo "no rebuilt wlroots portal at '${VEXORA_XDPW:-}'"; exit 1; }
  fi
  mkdir -p "$DIR/run" "$DIR/home" "$DIR/log" "$DIR/dbus-services"
  R="$DIR/run"
  printf 'output * bg #%s solid_color\noutput * resolution %s\nxwayland disable\n' "$BG" "$SIZE" > "$DIR/sway.cfg"
  printf '[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\nmax_fps=30\n' > "$DIR/xdpw.conf"
  # Private service dir: only the permission store can be bus-activated, so a dead
  # wlroots portal is never silently replaced by the stock (unpatched) one.
  if [ -f /usr/share/dbus-1/services/org.freedesktop.impl.portal.PermissionStore.service ]; then
    cp /usr/share/dbus-1/services/org.freedesktop.impl.portal.PermissionStore.service "$DIR/dbus-services/"
  fi
  cat > "$DIR/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$R/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$DIR/dbus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="root"/>
  </policy>
</busconfig>
EOF
  cat > "$DIR/session.sh" <<'EOF'
set -u
R=$XDG_RUNTIME_DIR; L=$VX_DIR/log
fail() { echo "FAILED: $*"; touch "$R/failed"; exit 1; }
waitfor() { n=0; until "$@" >/dev/null 2>&1; do n=$((n+1)); [ $n -lt 800 ] || return 1; sleep 0.025; done; }
has_name() { dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:"$1" | grep -q true; }

WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway -c "$VX_DIR/sway.cfg" >"$L/sway.log" 2>&1 &
SWAY=$!
export SWAYSOCK="$R/sway-ipc.$(id -u).$SWAY.sock" WAYLAND_DISPLAY=wayland-1
waitfor test -S "$SWAYSOCK" -a -S "$R/$WAYLAND_DISPLAY" || fail "sway (see sway.log)"
waitfor sh -c 'swaymsg -t get_outputs | grep -q "\"name\": \"HEADLESS-1\""' || fail "no HEADLESS-1"

if [ "$VX_MODE" = portal ]; then
  dbus-daemon --config-file="$VX_DIR/bus.conf" --nofork --print-address=3 3>"$R/bus.addr" >"$L/dbus.log" 2>&1 &
  waitfor test -s "$R/bus.addr" || fail dbus-daemon
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$R/bus"
  pipewire >"$L/pipewire.log" 2>&1 &
  waitfor pw-cli info 0 || fail pipewire
  wireplumber >"$L/wireplumber.log" 2>&1 &
  waitfor sh -c 'pw-cli ls Client | grep -q "application.name = \"WirePlumber\""' || fail wireplumber
  "$VX_XDPW" -l INFO -c "$VX_DIR/xdpw.conf" >"$L/xdpw.log" 2>&1 &
  waitfor has_name org.freedesktop.impl.portal.desktop.wlr || fail "wlroots portal"
  /usr/libexec/xdg-desktop-portal -v >"$L/xdp.log" 2>&1 &
  waitfor has_name org.freedesktop.portal.Desktop || fail xdg-desktop-portal
  dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.portal.ScreenCast string:version \
    >/dev/null 2>&1 || fail "portal has no ScreenCast (see xdp.log)"
else
  DBUS_SESSION_BUS_ADDRESS=disabled:
fi
for v in XDG_RUNTIME_DIR WAYLAND_DISPLAY SWAYSOCK DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP \
         XDG_SESSION_TYPE HOME PATH LANG; do eval echo "$v=\$$v"; done > "$VX_DIR/env.tmp"
mv "$VX_DIR/env.tmp" "$VX_DIR/env"
touch "$R/ready"
wait
EOF
  if [ "$(id -u)" -eq 0 ]; then
    # Parallel fixtures may race to create it (useradd locks the user database).
    n=0
    until id -u "$U" >/dev/null 2>&1 || useradd -M -d /nonexistent -s /usr/sbin/nologin "$U" 2>/dev/null; do
      n=$((n+1)); [ $n -lt 100 ] || { echo "cannot create user $U"; exit 1; }; sleep 0.1
    done
    chown -R "$U:" "$DIR"
    set -- setpriv --reuid="$U" --regid="$U" --init-groups --
  else
    set --
  fi
  chmod 755 "$DIR"; chmod 700 "$R"
  setsid "$@" env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8 \
      HOME="$DIR/home" XDG_RUNTIME_DIR="$R" XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland \
      VX_DIR="$DIR" VX_MODE="$MODE" VX_XDPW="${VEXORA_XDPW:-}" \
      sh "$DIR/session.sh" >"$DIR/log/session.log" 2>&1 </dev/null &
  echo $! > "$DIR/pgid"
  n=0
  until [ -e "$R/ready" ]; do
    if [ -e "$R/failed" ] || ! kill -0 "$(cat "$DIR/pgid")" 2>/dev/null || [ $n -ge 1500 ]; then
      echo "wayland session did not come up:"; tail -n 5 "$DIR"/log/*.log; "$0" down "$DIR"; exit 1
    fi
    n=$((n+1)); sleep 0.02
  done ;;

run)
  DIR=${1:?dir}; shift; asuser "$@" ;;

down)
  DIR=${1:?dir}; PG=$(cat "$DIR/pgid" 2>/dev/null) || exit 0
  kill -TERM "-$PG" 2>/dev/null || true
  alive() { ps -eo pgid=,stat= | awk -v p="$PG" '$1 == p && $2 !~ /^Z/' | grep -q .; }
  n=0; while alive && [ $n -lt 100 ]; do n=$((n+1)); sleep 0.05; done
  kill -KILL "-$PG" 2>/dev/null || true
  rm -f "$DIR/pgid" ;;
*) echo "unknown command $cmd"; exit 2 ;;
esac
