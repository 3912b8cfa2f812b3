# Sourced by the scripts that run korvane on the sandbox (scripts/demo.sh,
# bench/run.sh): `sandbox_session WORK TOKEN` starts the sandbox in WORK/sandbox
# on file descriptor 3 and makes this shell a user of it: HOME in WORK/home
# with a token and the sandbox's key, KORVANE_API_URL naming its service, no
# proxy. The sandbox stops by itself when descriptor 3 closes, that is when the
# sourcing script ends, however it ends; `sandbox_state KEY` reads its state.
sandbox_state() {
  /usr/bin/python3 -c "import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])" \
    "$SANDBOX_DIR/state.json" "$1"
}

sandbox_session() {
  local work=$1 token=$2 here
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  SANDBOX_DIR="$work/sandbox"
  exec 3> >(exec /usr/bin/python3 "$here/sandbox.py" --dir "$SANDBOX_DIR" --max-seconds 1800)
  for _ in $(seq 300); do [ -f "$SANDBOX_DIR/state.json" ] && break; sleep 0.1; done
  [ -f "$SANDBOX_DIR/state.json" ] || { echo "the sandbox did not start" >&2; return 1; }
  export HOME="$work/home"
  mkdir -p "$HOME/.korvane"
  echo "$token" > "$HOME/.korvane/.kv_token"
  install -m 600 "$(sandbox_state client_key)" "$HOME/.korvane/.kv_ident"
  export KORVANE_API_URL="http://127.0.0.1:$(sandbox_state http_port)"
  unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy
}
