# Sourced by the install scripts: runs each step quietly, so that the first
# screens of the demo and of the test run show what is done, not the package
# managers' output.
#
#   source scripts/steps.sh
#   step_prefix="deps: "
#   step apt-install "Debian packages, 3 to install" apt-get install -y ...
#
# A step prints one line with what it does and how it went; its own output
# goes to the log file build/logs/<name>.log (MEDIARELAY_LOG_DIR for another
# folder), which is printed when the step fails. A failing step fails the caller as the command itself would
# under set -e: step returns the command's status.

step_log_dir="${MEDIARELAY_LOG_DIR:-$PWD/build/logs}"
step_prefix=""

# The command must be a program, not a shell function: a function would run
# with errexit off.
step() {
  local log="$step_log_dir/$1.log" what="$2"
  shift 2
  mkdir -p "$step_log_dir"
  printf '%s%s ... ' "$step_prefix" "$what"
  local started=$SECONDS status=0
  "$@" > "$log" 2>&1 < /dev/null || status=$?
  if [ "$status" -eq 0 ]; then
    printf 'ok (%ds)\n' "$((SECONDS - started))"
    return 0
  fi
  printf 'FAILED (exit %d)\n' "$status"
  # The package managers' own error lines first: npm prints its warnings
  # (EBADENGINE, deprecations) before the error, often a screen of them.
  local errors pattern='^(npm (ERR!|error)|E: |Err:)'
  errors=$(grep -E "$pattern" "$log" | head -n 40) || true
  if [ -n "$errors" ]; then
    echo "--- the errors in $log ---"
    printf '%s\n' "$errors"
    echo "--- the rest of $log (last 30 lines, npm's warnings left out) ---"
    grep -vE "$pattern|^npm (WARN|warn) " "$log" | tail -n 30 || true
  else
    echo "--- $log (last 100 lines) ---"
    tail -n 100 "$log"
  fi
  echo "--- end of $log ---"
  return "$status"
}

# One line for a step that has nothing to do.
step_skip() {
  printf '%s%s\n' "$step_prefix" "$1"
}
