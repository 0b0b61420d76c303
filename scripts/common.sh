# Shared by the scripts: sourced, not run.

# How many compile jobs, and how many tests, run at once: TOLVAREN_JOBS, or every processor.
tolvaren_jobs() {
  local jobs=${TOLVAREN_JOBS:-$(nproc)}
  if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
    echo "TOLVAREN_JOBS must be a positive whole number, not '$jobs'" >&2
    return 1
  fi
  echo "$jobs"
}

# "1m 05s" for a number of seconds.
tolvaren_duration() {
  local s=$1
  if ((s >= 60)); then printf '%dm %02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}

# Reads the build tool's output and shows its step count: on a terminal as one line that is
# rewritten at every step, elsewhere as one line per step. Everything else it prints is left to
# the log.
tolvaren_build_progress() {
  local line width
  if [ -t 1 ]; then
    width=$(($(tput cols 2>/dev/null || echo 100) - 1))
    while IFS= read -r line; do
      [[ $line =~ ^\[[0-9]+/[0-9]+\]\  ]] && printf '\r\033[K%s' "${line:0:width}"
    done
    printf '\r\033[K'
  else
    while IFS= read -r line; do
      [[ $line =~ ^\[[0-9]+/[0-9]+\]\  ]] && printf '%s\n' "$line"
    done
  fi
  return 0
}
