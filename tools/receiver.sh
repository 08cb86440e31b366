# Sourced by the scripts that need a running ostrelle-recv.
# start_receiver RECEIVER OUTPUT [OPTION...]: starts RECEIVER with the options, its output going to
# OUTPUT (standard error too: under --json that line goes there), waits for its "listening on"
# line, and sets recv_pid and receiver_port.
start_receiver() {
  local receiver=$1 output=$2
  shift 2
  "$receiver" "$@" >"$output" 2>&1 &
  recv_pid=$!
  for _ in $(seq 100); do
    grep -q '^listening on ' "$output" 2>/dev/null && break
    sleep 0.05
  done
  receiver_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$output")
  if [ -z "$receiver_port" ]; then
    echo "$receiver never said \"listening on\"; it said:" >&2
    cat "$output" >&2
    return 1
  fi
}
