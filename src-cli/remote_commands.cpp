#include "remote_commands.h"

#include <cstdio>
#include <random>

std::string remoteRunDir(std::int64_t unixTime, const std::string& suffix) {
  return "/tmp/kv_" + std::to_string(unixTime % 100000) + "_" + suffix;
}

std::string randomSuffix() {
  std::random_device rd;
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
  return buf;
}

std::string uploadCommand(const std::string& runDir) {
  return "mkdir -p " + runDir + " && cat > " + runDir + ".tar.gz && tar -xzf " + runDir +
         ".tar.gz -C " + runDir;
}

// The entry command appears twice: left raw inside the hook's quotes, a double
// quote in a file name or argument would end them early and could swallow the
// else branch, so that nothing ran at all.
std::string runWrapper(const std::string& runDir, const std::string& entryCommand) {
  return "cd " + runDir +
         " && if [ -f ~/.korvane/scheduler.py ]; then python3 ~/.korvane/scheduler.py \"" +
         insideDoubleQuotes(entryCommand) + "\"; else " + entryCommand + "; fi";
}

std::string fetchCommand(const std::string& runDir) {
  return "tar -czf - -C " + runDir + " .";
}

std::string removeCommand(const std::string& runDir) {
  return "rm -rf " + runDir + " " + runDir + ".tar.gz";
}

std::string stopRunCommand(const std::string& runDir) {
  return "for d in /proc/[0-9]*; do case \"$(readlink \"$d/cwd\" 2>/dev/null)\" in " + runDir +
         "|" + runDir + "/*) p=${d#/proc/}; s=$(ps -o sess= -p \"$p\" 2>/dev/null) && " +
         "[ -n \"$s\" ] && pkill -KILL -s $s; kill -KILL \"$p\" 2>/dev/null;; esac; done; true";
}

std::string insideDoubleQuotes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}
