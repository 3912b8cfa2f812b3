#!/usr/bin/env bash
# Cross-builds the Windows programs (scripts/build-win.sh) and runs the Windows
# test binary under Wine, without a display or questions: Wine's own prefix
# lives in build-win/wineprefix (made on the first run), the sandbox's ticket
# service and proxy run on the Linux side for the WinHTTP tests, and every run
# is bounded in time. The console and Ctrl-C tests run once more on a
# pseudo-terminal, which Wine turns into a console. Then whole runs of
# korvane.exe against the sandbox (scripts/e2e-win.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build-win.sh

# A console program that loads user32 or gdi32 (shell32 and shlwapi bring
# them) gets log-off and shut-down as window messages, never as the control
# events that stop the remote program: korvane.exe imports neither.
imports=$(x86_64-w64-mingw32-objdump -p build-win/korvane.exe | sed -n 's/^\s*DLL Name: //p')
if grep -qiE '^(user32|gdi32|shell32|shlwapi)\.dll$' <<< "$imports"; then
  echo "korvane.exe imports a window system library:" $imports >&2
  exit 1
fi

export WINEPREFIX="$PWD/build-win/wineprefix" WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installer: nothing here needs them.
export WINEDLLOVERRIDES="mscoree=;mshtml="
work=$(mktemp -d)
cleanup() {
  exec 3>&- 4<&- 5>&-
  wineserver -k 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Making the Wine prefix $WINEPREFIX"
  timeout 180 wineboot --init > /dev/null 2>&1
  wineserver -w
fi

# The sandbox stops by itself when its standard input closes.
source sandbox/session.sh
mkfifo "$work/sandbox-answers"
sandbox_start "$work/sandbox" 900 "$work/sandbox-answers"
export KORVANE_SANDBOX_STATE="$work/sandbox/state.json"
# The prefix is the tests' own, so they may add the sandbox's CA to its store.
export KORVANE_WINE_SCRATCH_PREFIX=1

# Standard streams that are no terminal: Wine makes no console of them, so the
# output stays plain whoever runs this.
timeout 600 wine build-win/korvane_unit_tests.exe "$@" < /dev/null | cat

winwork="Z:${work//\//\\}"
timeout 120 script -qec "wine build-win/korvane_unit_tests.exe --gtest_filter='ConsoleWin32.*:InterruptWin32.*' \
  --gtest_output=xml:'$winwork\\terminal.xml'" /dev/null > "$work/terminal.log" 2>&1 || true
# Passed only when every one of those tests ran (none skipped) and none failed.
if ! /usr/bin/python3 - "$work/terminal.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
try:
    cases = list(ET.parse(sys.argv[1]).getroot().iter("testcase"))
except (OSError, ET.ParseError):
    sys.exit(1)
passed = [c for c in cases if c.get("result") == "completed" and c.find("failure") is None]
sys.exit(0 if cases and len(passed) == len(cases) else 1)
PY
then
  echo "The console and Ctrl-C tests failed on a terminal:" >&2
  cat -v "$work/terminal.log" >&2
  exit 1
fi
echo "Console and Ctrl-C tests on a terminal: passed"

source scripts/e2e-win.sh
