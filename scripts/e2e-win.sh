# Sourced by scripts/test-win.sh once the sandbox runs (its control lines on
# descriptor 3, answers on 4): whole runs of korvane.exe under Wine against
# the sandbox, through the ssh.exe stand-in (tests/support/ssh_relay_win32.cpp)
# and its relay to the real ssh (sandbox/ssh_relay.py), both on loopback.
# Each run is bounded by `timeout`; a failed check names the scenario and
# shows korvane's output.
e2e_failed=0
e2e_dir="$work/e2e"
mkdir -p "$e2e_dir"
winpath() { local p="Z:${1//\//\\}"; echo "$p"; }

exec 5> >(exec /usr/bin/python3 sandbox/ssh_relay.py --port-file "$e2e_dir/relay-port" \
  --wine-prefix "$WINEPREFIX" --max-seconds 900 --invocations "$e2e_dir/invocations")
for _ in $(seq 100); do [ -f "$e2e_dir/relay-port" ] && break; sleep 0.1; done
export KORVANE_SSH_RELAY_PORT
KORVANE_SSH_RELAY_PORT=$(cat "$e2e_dir/relay-port")
export WINEPATH
WINEPATH=$(winpath "$PWD/build-win/ssh-relay")

# korvane.exe's home is Wine's profile folder of this user.
e2e_home="$WINEPREFIX/drive_c/users/$(id -un)/.korvane"
mkdir -p "$e2e_home"
echo tk-wine-e2e > "$e2e_home/.kv_token"
cp "$(sandbox_state client_key)" "$e2e_home/.kv_ident"
rm -f "$e2e_home/known_hosts"
export KORVANE_API_URL="http://127.0.0.1:$(sandbox_state http_port)"
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy NO_PROXY no_proxy

# korvane.exe NAME SECONDS ARGS...: runs it, its output in $e2e_dir/NAME.log,
# its status in e2e_status.
korvane_exe() {
  local name=$1 seconds=$2
  shift 2
  e2e_status=0
  timeout "$seconds" wine build-win/korvane.exe "$@" < /dev/null > "$e2e_dir/$name.log" 2>&1 ||
    e2e_status=$?
}

# check NAME CONDITION...: a failed condition fails the scenario.
check() {
  local name=$1
  shift
  if ! "$@"; then
    echo "Windows e2e $name: failed: $*" >&2
    cat -v "$e2e_dir/$name.log" >&2
    e2e_failed=1
  fi
}
has() { grep -qF -- "$2" "$e2e_dir/$1.log"; }

# A run whose results come back and merge into the local folder.
proj="$e2e_dir/proj"
mkdir -p "$proj"
printf 'print("hello from the gpu")\nopen("out.txt", "w").write("made\\n")\n' > "$proj/main.py"
rm -f "$e2e_dir/invocations"
korvane_exe results 180 "$(winpath "$proj")"
check results [ "$e2e_status" = 0 ]
check results has results "hello from the gpu"
check results [ "$(cat "$proj/out.txt" 2>/dev/null)" = made ]
# Windows shares no connection between ssh invocations: a run that goes well
# makes one, its results and the removal of its files on the run's session.
check results [ "$(wc -l < "$e2e_dir/invocations")" = 1 ] || cat "$e2e_dir/invocations"

# A file run as ./file: Windows keeps no execute bits, so the upload gives it
# mode 0755 and the host runs it.
tool="$e2e_dir/tool"
mkdir -p "$tool"
printf '#!/bin/sh\necho "tool ran with $1"\n' > "$tool/convert"
korvane_exe tool 180 "$(winpath "$tool/convert")" input.csv
check tool [ "$e2e_status" = 0 ]
check tool has tool "tool ran with input.csv"

# A run.sh with Windows line ends is refused before anything is sent, with a
# line that says why; the file stays as it was.
crlf="$e2e_dir/crlf"
mkdir -p "$crlf"
printf 'echo one\r\necho two\r\n' > "$crlf/run.sh"
korvane_exe crlf 120 "$(winpath "$crlf")"
check crlf [ "$e2e_status" = 255 ]
check crlf has crlf "run.sh has Windows line ends (CRLF)"
check crlf [ "$(od -An -c "$crlf/run.sh" | tr -d ' \n')" = 'echoone\r\nechotwo\r\n' ]

# A dropped connection: the run goes on where it was, every line shown once.
slow="$e2e_dir/slow"
mkdir -p "$slow"
printf 'import time\nfor i in range(6):\n    print("tick", i, flush=True)\n    time.sleep(1)\n' \
  > "$slow/main.py"
# during_run NAME CONTROL...: runs korvane.exe on that program in the
# background, sends the sandbox the control line once the program has printed
# "tick 1", and waits for the run; its status in e2e_status.
during_run() {
  local name=$1 runner
  shift
  (korvane_exe "$name" 240 "$(winpath "$slow")"; echo "$e2e_status" > "$e2e_dir/$name.status") &
  runner=$!
  for _ in $(seq 900); do grep -q "tick 1" "$e2e_dir/$name.log" 2>/dev/null && break; sleep 0.1; done
  sandbox_control "$@"
  wait "$runner"
  e2e_status=$(cat "$e2e_dir/$name.status")
}
sandbox_control ticket-port link
during_run reconnect link-drop
check reconnect [ "$e2e_status" = 0 ]
check reconnect has reconnect "reconnecting"
check reconnect [ "$(grep -c "^tick " "$e2e_dir/reconnect.log")" = 6 ]

# A host that stays out of reach: the program goes on there, korvane says so
# and exits with 75.
export KORVANE_RECONNECT_SECONDS=4
during_run reach link-blackhole on
unset KORVANE_RECONNECT_SECONDS
sandbox_control link-reset
check reach [ "$e2e_status" = 75 ]

# -L: a port the program serves on the host's 127.0.0.1 is reached here
# through the local one while the run goes on (ssh.exe's forward, relayed).
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
serve="$e2e_dir/serve"
mkdir -p "$serve"
echo "from the gpu host" > "$serve/page.txt"
printf '%s\n' 'import http.server, sys, threading, time' \
  'class Quiet(http.server.SimpleHTTPRequestHandler):' \
  '    def log_message(self, *args): pass' \
  'server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Quiet)' \
  'threading.Thread(target=server.serve_forever, daemon=True).start()' \
  'print("serving", flush=True)' 'time.sleep(12)' > "$serve/main.py"
remote_port=$(free_port)
local_port=$(free_port)
(korvane_exe forward 180 -L "$local_port:$remote_port" "$(winpath "$serve")" "$remote_port"
  echo "$e2e_status" > "$e2e_dir/forward.status") &
runner=$!
fetched=""
for _ in $(seq 100); do
  if grep -q serving "$e2e_dir/forward.log" 2>/dev/null; then
    fetched=$(curl -s --noproxy '*' --max-time 5 "http://127.0.0.1:$local_port/page.txt") && break
  fi
  sleep 0.3
done
wait "$runner"
e2e_status=$(cat "$e2e_dir/forward.status")
check forward [ "$e2e_status" = 0 ]
check forward [ "$fetched" = "from the gpu host" ]
check forward has forward "The GPU host's port $remote_port is at http://localhost:$local_port"

# A first argument that is no local path runs as a command on the host.
korvane_exe direct 120 echo direct-ok
check direct [ "$e2e_status" = 0 ]
check direct has direct "direct-ok"

# Ctrl-C on the console (a pseudo-terminal, which Wine makes a console of)
# while the program runs: it stops on the host, its last lines (written as it
# stops) show, its partial results come back, and korvane exits with 130.
# Only korvane.exe decides what stops: the ssh.exe that follows the run is in
# a process group of its own, and the stop, the results and the removal go on
# its session, the run's one connection (no live sync: it would make others).
part="$e2e_dir/part"
mkdir -p "$part"
printf 'import time\nopen("partial.txt", "w").write("partial\\n")\ntry:\n    for i in range(90):\n        print("tick", i, flush=True)\n        time.sleep(1)\nexcept KeyboardInterrupt:\n    print("saving", flush=True)\n' \
  > "$part/main.py"
mkfifo "$e2e_dir/ctrlc-keys"
rm -f "$e2e_dir/invocations"
timeout 200 script -qefc "wine build-win/korvane.exe --sync=off '$(winpath "$part")'" /dev/null \
  < "$e2e_dir/ctrlc-keys" > "$e2e_dir/ctrlc.log" 2>&1 &
runner=$!
exec 6> "$e2e_dir/ctrlc-keys"
for _ in $(seq 900); do grep -q "tick 2" "$e2e_dir/ctrlc.log" 2>/dev/null && break; sleep 0.1; done
printf '\003' >&6
e2e_status=0
wait "$runner" || e2e_status=$?
exec 6>&-
check ctrlc [ "$e2e_status" = 130 ]
check ctrlc [ "$(cat "$part/partial.txt" 2>/dev/null)" = partial ]
check ctrlc has ctrlc "Interrupted"
check ctrlc has ctrlc "saving"
check ctrlc [ "$(wc -l < "$e2e_dir/invocations")" = 1 ] || cat "$e2e_dir/invocations"

exec 5>&-
if [ "$e2e_failed" = 0 ]; then
  echo "Windows end-to-end runs under Wine: passed"
else
  exit 1
fi
