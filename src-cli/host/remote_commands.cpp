#include "host/remote_commands.h"

#include <cstdio>
#include <random>

#include "base/text.h"

namespace korvane {

std::string remoteRunDir(std::int64_t unixTime, const std::string& suffix) {
  return "/tmp/kv_" + std::to_string(unixTime % 100000) + "_" + suffix;
}

std::string directStateBase(const std::string& suffix) {
  return "/tmp/kv_cmd_" + suffix;
}

std::string randomSuffix() {
  std::random_device rd;
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
  return buf;
}

// File times move in clock ticks of a few milliseconds: the pause puts the
// stamp in a later tick than the unpacked files, so that they are not taken
// for the run's. A sleep that knows no fractions only leaves the pause out.
std::string uploadCommand(const std::string& runDir) {
  return "mkdir -p " + runDir + " && tar -xzf - -C " + runDir +
         " && { sleep 0.02 2>/dev/null; touch " + runStampFile(runDir) + "; }";
}

std::string runStampFile(const std::string& runDir) {
  return runDir + ".stamp";
}

// The entry command appears twice: left raw inside the hook's quotes, a double
// quote in a file name or argument would end them early and could swallow the
// else branch, so that nothing ran at all.
std::string runWrapper(const std::string& runDir, const std::string& entryCommand) {
  return "cd " + runDir +
         " && if [ -f ~/.korvane/scheduler.py ]; then python3 ~/.korvane/scheduler.py \"" +
         insideDoubleQuotes(entryCommand) + "\"; else " + entryCommand + "; fi";
}

namespace {

// Python, which the host has for the entry points anyway, for what the POSIX
// shell cannot do: a new session, a process group's signals, byte offsets.
std::string python(const std::string& script, const std::string& arguments) {
  return "python3 -c " + shellQuote(script) + " " + arguments;
}

// Kills the follower recorded beside runDir (argv[1]), if that process still
// is one: a process id that was reused since is left alone.
constexpr const char* kStopFollower = R"(import os,signal,sys,time
d=sys.argv[1]
def num(x):
 try:return int(open(d+x).read())
 except Exception:return 0
f=num(".follow")
try:
 if f>1 and d.encode() in open("/proc/%d/cmdline"%f,"rb").read():os.kill(f,9)
except Exception:pass
)";

// The frames of remote_commands.h; a drained output and a status file that
// ends in a line feed (written by one small write) mean the run is over. The
// results follow at once, in the same session (argv[4]). The first two seconds
// are looked at every 10 ms, so that a short program's end is not waited for.
constexpr const char* kFollow = R"(w=sys.stdout.buffer
def put(k,b=b""):
 w.write(k+b"%d\n"%len(b)+b);w.flush()
open(d+".follow","w").write(str(os.getpid()))
f=[open(d+x,"rb") for x in (".out",".err")]
f[0].seek(int(sys.argv[2]));f[1].seek(int(sys.argv[3]))
put(b"h")
q=t=time.time()
while 1:
 s=b""
 try:s=open(d+".status","rb").read()
 except OSError:pass
 n=0
 for k,x in zip(b"oe",f):
  b=x.read(65536)
  if b:put(bytes([k]),b);n=1
 if n:q=time.time();continue
 if s.endswith(b"\n"):put(b"s",s.strip());break
 if time.time()-q>=1:put(b"h");q=time.time()
 time.sleep(0.01 if time.time()-t<2 else 0.05)
os.execvp("sh",["sh","-c",sys.argv[4]])
)";

// A group that still has members gets 2 s after the termination request.
constexpr const char* kStopGroup = R"(p=num(".pid")
def send(s):
 try:os.killpg(p,s);return 1
 except OSError:return 0
if p>1 and not os.path.exists(d+".status") and send(signal.SIGTERM):
 for i in range(20):
  time.sleep(0.1)
  if not send(0):break
 else:send(signal.SIGKILL)
)";

constexpr const char* kDetach = R"(import os,sys
os.setsid()
os.execvp("bash",["bash","-c","--",sys.argv[1]])
)";

constexpr const char* kDirect = R"(import os,subprocess,sys
d=sys.argv[1]
p=subprocess.Popen(["bash","-c","--",sys.argv[2]],start_new_session=True)
open(d+".pid","w").write(str(p.pid))
r=p.wait()
r=r if r>=0 else 128-r
if r==255:open(d+".status","w").write("255\n")
else:os.remove(d+".pid")
sys.exit(r)
)";

}  // namespace

std::string runOutputFile(const std::string& runDir) {
  return runDir + ".out";
}

std::string runErrorsFile(const std::string& runDir) {
  return runDir + ".err";
}

// The pid file is created with noclobber first, so that of two sessions only
// one starts the run, and a reconnection after a start only follows. The
// start goes through a subshell that ends at once, so the program is no child
// of the session's processes.
std::string startAndFollowCommand(const std::string& runDir, const std::string& wrapper,
                                  std::uint64_t outOffset, std::uint64_t errOffset) {
  // In a subshell, so that an exit inside the entry command still lets the
  // status be written.
  const std::string detached = "(\n" + wrapper + "\n)\necho $? > " + runDir + ".status";
  return "if (set -C; : > " + runDir + ".pid) 2>/dev/null; then : > " + runOutputFile(runDir) +
         "; : > " + runErrorsFile(runDir) + "; (" + python(kDetach, shellQuote(detached)) +
         " < /dev/null >> " + runOutputFile(runDir) + " 2>> " + runErrorsFile(runDir) +
         " & echo $! > " + runDir + ".pid); fi; " + followCommand(runDir, outOffset, errOffset);
}

// The shell's own hello tells that the upload is in place at once, before the
// follower has started.
std::string uploadAndStartCommand(const std::string& runDir, const std::string& wrapper) {
  return uploadCommand(runDir) + " || exit; printf '" + kFrameHello + "0\\n'; " +
         startAndFollowCommand(runDir, wrapper, 0, 0);
}

std::string followCommand(const std::string& runDir, std::uint64_t outOffset,
                          std::uint64_t errOffset) {
  return "exec " + python(std::string(kStopFollower) + kFollow,
                          runDir + " " + std::to_string(outOffset) + " " +
                              std::to_string(errOffset) + " " + shellQuote(fetchCommand(runDir)));
}

// GNU tar takes -N's argument as a file whose time to compare with when it
// begins with "/" (the run folder always does), and keeps an entry unless both
// its times are older. The POSIX format gives each time its fraction of a
// second, which tells a file the run rewrote from the copy the upload left
// (whole seconds). The probe on an empty list tells a tar that knows these
// options from one that does not, before anything is written.
std::string fetchCommand(const std::string& runDir) {
  const std::string newer =
      " --format=posix --pax-option=delete=atime,delete=ctime -N " + runStampFile(runDir);
  return "if tar -c" + newer + " -f /dev/null -T /dev/null 2>/dev/null; then tar -czf -" + newer +
         " -C " + runDir + " .; else tar -czf - -C " + runDir + " .; fi";
}

std::string removeCommand(const std::string& runDir) {
  std::string names = runDir;
  for (const char* beside : {".stamp", ".out", ".err", ".status", ".pid", ".follow"}) {
    names += " " + runDir + beside;
  }
  return "rm -rf " + names;
}

std::string removeOnWordCommand(const std::string& runDir) {
  return std::string("read -r w && [ \"$w\" = ") + kRemoveWord + " ] && " + removeCommand(runDir);
}

std::string stopRunCommand(const std::string& runDir) {
  return python(std::string(kStopFollower) + kStopGroup, runDir);
}

std::string directCommand(const std::string& stateBase, const std::string& commandLine) {
  return python(kDirect, stateBase + " " + shellQuote(commandLine));
}

std::string directCleanupCommand(const std::string& stateBase) {
  const std::string pid = stateBase + ".pid", status = stateBase + ".status";
  return "if [ -f " + status + " ]; then rm -f " + pid + " " + status + "; exit 0; fi; p=$(cat " +
         pid + " 2>/dev/null); [ -n \"$p\" ] && kill -9 -$p 2>/dev/null; rm -f " + pid + "; exit 1";
}

std::string insideDoubleQuotes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace korvane
