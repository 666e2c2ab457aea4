#!/usr/bin/env bash
# The main job on a PC: installs what is needed, builds, and plays the road of
# one upload (user info, login, trip init, trip node, event node, upload all)
# between the RTOS simulator, the daemon, the test cloud and the S3 store.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=$(bash scripts/build.sh Debug | tail -n 1)
node testbed/demo.mjs "$dir/core/mediarelay" "$dir/tools/rtos-sim"
