#!/usr/bin/env bash
# Runs a command with a private Xvfb as its display: the installers' passive mode shows a window,
# which wine can only make on an X display.
#   with_display.sh COMMAND [ARGS...]
set -euo pipefail
source "$(dirname "$0")/../../../scripts/lib/xvfb.sh"
start_private_xvfb
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
DISPLAY=$display "$@"
