# Sourced by the scripts that run korvane on the sandbox (scripts/demo.sh,
# bench/run.sh, bench/wan.sh, bench/link-check.sh, scripts/test-win.sh).
# `sandbox_start DIR MAX_SECONDS [FIFO]` starts the sandbox in DIR, stopping
# after MAX_SECONDS at the most, its control lines on file descriptor 3 and,
# given a FIFO, its answers through it on 4 (otherwise none are kept), and
# waits for its state.
# `sandbox_session WORK TOKEN`
# starts the sandbox in WORK/sandbox, its control lines on file descriptor 3 and
# its answers on 4, and makes this shell a user of it: HOME in WORK/home with a
# token and the sandbox's key, KORVANE_API_URL naming its service, no proxy.
# The sandbox stops by itself when descriptor 3 closes, that is when the
# sourcing script ends, however it ends; `sandbox_state KEY` reads its state.
#
# `sandbox_control LINE` sends one control line (see sandbox/sandbox.py) and
# prints the answer after "ok" (nothing for a plain "ok"); it fails on "error".
# `sandbox_link RTT_MS MBIT` puts the user behind the emulated link: RTT_MS more
# on every round trip, MBIT Mbit/s each way (0: no limit), tickets and
# KORVANE_API_URL naming the relays; `sandbox_link off` undoes all of that.
sandbox_state() {
  /usr/bin/python3 -c "import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])" \
    "$SANDBOX_DIR/state.json" "$1"
}

sandbox_start() {
  local here
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  SANDBOX_DIR=$1
  exec 3> >(exec /usr/bin/python3 "$here/sandbox.py" --dir "$SANDBOX_DIR" --max-seconds "$2" \
    > "${3:-/dev/null}")
  [ -z "${3:-}" ] || exec 4< "$3"
  for _ in $(seq 300); do [ -f "$SANDBOX_DIR/state.json" ] && break; sleep 0.1; done
  [ -f "$SANDBOX_DIR/state.json" ] || { echo "the sandbox did not start" >&2; return 1; }
}

sandbox_session() {
  local work=$1 token=$2
  mkfifo "$work/sandbox-answers"
  sandbox_start "$work/sandbox" 10800 "$work/sandbox-answers" || return 1
  rm -f "$work/sandbox-answers"
  export HOME="$work/home"
  mkdir -p "$HOME/.korvane"
  echo "$token" > "$HOME/.korvane/.kv_token"
  install -m 600 "$(sandbox_state client_key)" "$HOME/.korvane/.kv_ident"
  export KORVANE_API_URL="http://127.0.0.1:$(sandbox_state http_port)"
  unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy
}

sandbox_control() {
  local answer
  echo "$*" >&3
  IFS= read -r -t 120 answer <&4 || { echo "sandbox: no answer to $*" >&2; return 1; }
  case "$answer" in
    ok) ;;
    "ok "*) echo "${answer#ok }" ;;
    *) echo "sandbox: $*: $answer" >&2; return 1 ;;
  esac
}

sandbox_link() {
  if [ "$1" = off ]; then
    sandbox_control link-reset
    KORVANE_API_URL="http://127.0.0.1:$(sandbox_state http_port)"
    return
  fi
  local kbit=$(($2 * 1000))
  sandbox_control link-set "rtt_ms=$1" "up_kbit=$kbit" "down_kbit=$kbit"
  sandbox_control ticket-port link
  KORVANE_API_URL="http://127.0.0.1:$(sandbox_state link_http_port)"
}
