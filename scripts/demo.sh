#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sets everything up on a fresh Debian machine and plays the demo recording:
# installs the packages the build needs, builds the player, the tool and the
# demo (the player with a recording appended), then starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=$(cat .ci/packages)
missing=$(dpkg-query -W -f='${Status} ${Package}\n' $packages 2>/dev/null | grep -v '^install ok installed' | awk '{print $NF}' || true)
if ! dpkg-query -W $packages >/dev/null 2>&1 || [ -n "$missing" ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $packages
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"

demo=build/selfplay-demo
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Built $demo, but there is no display to play it on."
  echo "Run it on a desktop, or headless with:  xvfb-run -a $demo"
  exit 0
fi
exec "$demo"
