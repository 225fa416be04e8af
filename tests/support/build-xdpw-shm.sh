#!/bin/sh
# build-xdpw-shm.sh OUT - one-off build of the wlroots desktop portal that the Wayland
# capture tests use, installed at OUT (skipped when OUT already exists).
#
# Debian 12's xdg-desktop-portal-wlr 0.7.0 refuses to start a cast unless screencopy
# also offers a DMA-BUF format, which wlroots' pixman renderer (headless, no /dev/dri)
# never does. Its check compares the portal's own version where the screencopy version
# was meant; the next upstream release dropped it. This rebuilds Debian's own 0.7.0
# source (fetched and verified by apt-get source) with that check reduced to the
# shared-memory format. Needs root for apt; takes a few seconds once the source is here.
set -eu
OUT=${1:?usage: build-xdpw-shm.sh OUT}
VERSION=0.7.0-1

mkdir -p "$(dirname "$OUT")"
exec 9>"$OUT.lock"
flock 9                     # parallel test processes build it once
[ -x "$OUT" ] && exit 0

B=$(mktemp -d /tmp/xdpw-build.XXXXXX)
trap 'rm -rf "$B"' EXIT
A="$B/apt"
mkdir -p "$A/parts" "$A/lists/partial" "$A/cache/archives/partial"
# deb-src entries made from the machine's own Debian sources, in a private apt state,
# so the system's package lists are left as they are.
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$A/parts/src.sources"
else
  grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed 's/^deb /deb-src /' > "$A/parts/src.list"
fi
O="-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$A/parts -o Dir::State::Lists=$A/lists -o Dir::Cache=$A/cache"
# shellcheck disable=SC2086
apt-get $O -o DPkg::Lock::Timeout=600 update -q >"$B/apt.log" 2>&1 || { cat "$B/apt.log"; exit 1; }
# shellcheck disable=SC2086
(cd "$B" && apt-get $O source -q "xdg-desktop-portal-wlr=$VERSION") >>"$B/apt.log" 2>&1 ||
  { cat "$B/apt.log"; exit 1; }

cd "$B"/xdg-desktop-portal-wlr-0.7.0
/usr/bin/python3 - <<'PY'
p = 'src/screencast/screencast.c'
s = open(p).read()
old = ("\tif (cast->screencopy_frame_info[WL_SHM].format == DRM_FORMAT_INVALID ||\n"
       "\t\t\t(cast->ctx->state->screencast_version >= 3 &&\n"
       "\t\t\t cast->screencopy_frame_info[DMABUF].format == DRM_FORMAT_INVALID)) {\n")
assert old in s, 'unexpected xdg-desktop-portal-wlr source'
open(p, 'w').write(s.replace(old, "\tif (cast->screencopy_frame_info[WL_SHM].format == DRM_FORMAT_INVALID) {\n"))
PY
meson setup build -Dman-pages=disabled >"$B/meson.log" 2>&1 || { cat "$B/meson.log"; exit 1; }
ninja -C build >>"$B/meson.log" 2>&1 || { cat "$B/meson.log"; exit 1; }
install -m 755 build/xdg-desktop-portal-wlr "$OUT.tmp"
mv "$OUT.tmp" "$OUT"
echo "built $OUT"
