# Helpers of the scripts that start the station's programs under Xvfb; sourced by them.

# fail MESSAGE...: says what failed, shows the end of every file the caller's `failure_logs`
# pattern (globs, expanded now) names, and ends the script with 1.
fail() {
  echo "FAIL: $*" >&2
  local f
  for f in ${failure_logs:-}; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

# within SECONDS CONDITION...: polls the condition every tenth of a second for at most that
# long; its last try gives the status.
within() {
  local seconds=$1; shift
  local i
  for ((i = 0; i < seconds * 10; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  "$@"
}

alive() { kill -0 "$1" 2>/dev/null; }
gone() { ! alive "$1"; }

# holds_lock PID FILE: whether process PID holds FILE locked, as the kernel's list of file locks
# says (the file by its device and inode). Looking takes no lock, so the probe never stands in
# the way of a station that is about to take it.
holds_lock() {
  local pid=$1 file=$2 major minor inode
  read -r major minor inode < <(stat -c '%Hd %Ld %i' "$file" 2>/dev/null) || return 1
  awk -v pid="$pid" -v file="$(printf '%02x:%02x:%s' "$major" "$minor" "$inode")" \
    '$2 == "FLOCK" && $5 == pid && $6 == file { held = 1 } END { exit !held }' /proc/locks
}
