#!/bin/sh
# Runs the session peer named by VEXORA_SANDBOXED_PEER with the whole file
# system read-only except its HOME and the folder VEXORA_SANDBOX_EXTRA, without
# capabilities (no remount), a private /dev and /proc. A request that would
# remove files outside a test's own folders can only fail in here.
set -eu
extra=${VEXORA_SANDBOX_EXTRA:-$HOME}
exec bwrap --ro-bind / / --dev /dev --proc /proc \
    --bind "$HOME" "$HOME" --bind "$extra" "$extra" \
    --cap-drop ALL --die-with-parent -- "$VEXORA_SANDBOXED_PEER" "$@"
