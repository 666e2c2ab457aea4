#!/usr/bin/env bash
# The main job on a PC: installs what is needed, builds, and plays the road of
# one upload (user info, login, trip init, trip node, event node, upload all)
# between the RTOS simulator, the daemon, the test cloud and the S3 store.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh
bash scripts/install-deps.sh
# The build's own output goes to its log too, so the road of the upload
# follows the install lines directly; a compiler error is shown from the log.
step_prefix="demo: "
step build-debug "build (Debug, build/debug)" bash scripts/build.sh Debug
dir=build/debug
node testbed/demo.mjs "$dir/daemon/mediarelay" "$dir/tools/rtos-sim"
