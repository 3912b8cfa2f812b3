#include "main.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "console.h"
#include "entry_command.h"
#include "files.h"
#include "interrupt.h"
#include "progress.h"
#include "workspace_archive.h"

std::string extraArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 2; i < argv.size(); ++i) {
    if (i > 2) out += ' ';
    out += argv[i];
  }
  return out;
}

std::string knownHostsPath(const std::string& home) {
  return joinPath(joinPath(home, ".korvane"), "known_hosts");
}

namespace {

// A path as the value of an ssh -o option: ssh splits such values at white
// space (a home folder "First Last" would become two files) unless quoted, and
// takes "/" for the separator on every platform.
std::string sshOptionPath(std::string path) {
  if (pathSeparator() != '/') std::replace(path.begin(), path.end(), pathSeparator(), '/');
  if (path.find_first_of(" \t") == std::string::npos) return path;
  return "\"" + path + "\"";
}

}  // namespace

std::vector<std::string> sshBaseArgs(const CliTicket& ticket, const std::string& home) {
  // Trust on first use: the first key a GPU host shows is remembered in the
  // user's own file, and a host that later shows another key is refused.
  return {"-q",
          "-T",
          "-p",
          std::to_string(ticket.SSHPort),
          "-i",
          joinPath(joinPath(home, ".korvane"), ".kv_ident"),
          "-o",
          "StrictHostKeyChecking=accept-new",
          "-o",
          "UserKnownHostsFile=" + sshOptionPath(knownHostsPath(home)),
          "-o",
          "LogLevel=ERROR",
          "root@" + ticket.Host};
}

namespace {

Wiring remoteWiring(RemoteWiring wiring, NativeFile file) {
  switch (wiring) {
    case RemoteWiring::ConsoleWiring:
      return {Wire::Null, Wire::Inherit, Wire::Inherit};
    case RemoteWiring::StreamInWiring:
      return {Wire::File, Wire::Null, Wire::Null, file};
    case RemoteWiring::FileOutWiring:
      return {Wire::Null, Wire::File, Wire::Null, kNoFile, file};
    case RemoteWiring::SilentWiring:
      break;
  }
  return {Wire::Null, Wire::Null, Wire::Null};
}

// Runs a child that the first Ctrl-C stops (stoppable) or lets finish.
ExitStatus runChild(const std::vector<std::string>& argv, const Wiring& wiring, bool stoppable) {
  Child child = Child::spawn(argv, wiring);
  if (stoppable) setForegroundChild(&child);
  ExitStatus status = child.wait();
  if (stoppable) setForegroundChild(nullptr);
  return status;
}

ExitStatus runSsh(const RunContext& context, const std::string& commandLine, RemoteWiring wiring,
                  NativeFile file, bool stoppable) {
  std::vector<std::string> argv{"ssh"};
  argv.insert(argv.end(), context.SshBaseArgs.begin(), context.SshBaseArgs.end());
  argv.push_back(commandLine);
  return runChild(argv, remoteWiring(wiring, file), stoppable);
}

}  // namespace

ExitStatus runRemote(const RunContext& context, const std::string& commandLine, RemoteWiring wiring,
                     NativeFile file) {
  return runSsh(context, commandLine, wiring, file, true);
}

namespace {

// The last line of ssh's error output that says something.
std::string lastLine(const std::string& text) {
  std::string best, line;
  for (char c : text + "\n") {
    if (c == '\n' || c == '\r') {
      if (line.find_first_not_of(" \t") != std::string::npos) best = line;
      line.clear();
    } else {
      line += c;
    }
  }
  return best;
}

// The name ssh files a host under in known_hosts.
std::string knownHostsName(const CliTicket& ticket) {
  if (ticket.SSHPort == 22) return ticket.Host;
  return "[" + ticket.Host + "]:" + std::to_string(ticket.SSHPort);
}

}  // namespace

std::string diagnoseSsh(const RunContext& context, const ExitStatus& status) {
  if (!status.started) return status.error;
  std::string error;
  Pipe errors = makePipe(error);
  if (!errors.read.valid()) return "ssh failed";
  // The same connection without -q, in batch mode so that nothing waits for
  // the keyboard, running nothing; only its error output is of interest.
  std::vector<std::string> argv{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=15"};
  argv.insert(argv.end(), context.SshBaseArgs.begin() + 1, context.SshBaseArgs.end());
  argv.push_back("true");
  Child child = Child::spawn(
      argv, {Wire::Null, Wire::Null, Wire::File, kNoFile, kNoFile, errors.write.get()});
  errors.write.reset();
  std::string text;
  char buf[4096];
  for (std::int64_t n; (n = readSome(errors.read.get(), buf, sizeof buf)) > 0;) {
    if (text.size() < 65536) text.append(buf, static_cast<size_t>(n));
  }
  ExitStatus again = child.wait();
  if (text.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos ||
      text.find("Host key verification failed") != std::string::npos) {
    return "the GPU host's key has changed, so the connection was refused. If the host was "
           "really replaced, forget the old key with: ssh-keygen -R \"" +
           knownHostsName(context.ticket) + "\" -f " + knownHostsPath(homeFolder());
  }
  std::string line = lastLine(text);
  if (again.ok()) return "the connection to the GPU host failed and then worked again";
  if (!line.empty()) return line;
  return "ssh exited with status " + std::to_string(status.code);
}

std::string remoteRunDir(std::int64_t unixTime, const std::string& suffix) {
  return "/tmp/kv_" + std::to_string(unixTime % 100000) + "_" + suffix;
}

std::string randomSuffix() {
  std::random_device rd;
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
  return buf;
}

namespace {

// Why a remote step failed: ssh's own failure explained, or the status.
std::string remoteFailure(const RunContext& context, const ExitStatus& status) {
  if (!status.started || status.code == 255) return diagnoseSsh(context, status);
  return "exit status " + std::to_string(status.code);
}

// Removes the run's remote folder and archive. Ctrl-C does not stop this: it
// is what an interrupted run still has to do before it ends.
void removeRemoteFiles(const RunContext& context, const std::string& runDir) {
  runSsh(context, "rm -rf " + runDir + " " + runDir + ".tar.gz", RemoteWiring::SilentWiring,
         kNoFile, false);
}

// Without a terminal, the remote program goes on after its ssh has gone. Every
// process working inside the run's folder is killed, together with the rest of
// its ssh session (children that moved elsewhere included).
ExitStatus stopRemoteRun(const RunContext& context, const std::string& runDir) {
  std::string command =
      "for d in /proc/[0-9]*; do case \"$(readlink \"$d/cwd\" 2>/dev/null)\" in " + runDir + "|" +
      runDir + "/*) p=${d#/proc/}; s=$(ps -o sess= -p \"$p\" 2>/dev/null) && [ -n \"$s\" ] && " +
      "pkill -KILL -s $s; kill -KILL \"$p\" 2>/dev/null;; esac; done; true";
  return runSsh(context, command, RemoteWiring::SilentWiring, kNoFile, false);
}

bool isOctal(char c) {
  return c >= '0' && c <= '7';
}

// Undoes the escapes with which GNU tar and bsdtar alike list member names:
// \\, \a \b \f \n \r \t \v, and \ooo for any other byte. Nothing for an
// escape of any other form.
std::optional<std::string> unescapeListedName(const std::string& line) {
  static const std::string kLetters = "abfnrtv";
  static const std::string kBytes = "\a\b\f\n\r\t\v";
  std::string name;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\') {
      name += line[i];
    } else if (i + 1 < line.size() && line[i + 1] == '\\') {
      name += line[++i];
    } else if (i + 1 < line.size() && kLetters.find(line[i + 1]) != std::string::npos) {
      name += kBytes[kLetters.find(line[++i])];
    } else if (i + 3 < line.size() && line[i + 1] <= '3' && isOctal(line[i + 1]) &&
               isOctal(line[i + 2]) && isOctal(line[i + 3])) {
      name += static_cast<char>((line[i + 1] - '0') * 64 + (line[i + 2] - '0') * 8 +
                                (line[i + 3] - '0'));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return name;
}

// Why the member that tar lists as line could be written outside localTarget;
// empty when it cannot. folders holds the member folders already found not to
// be links there.
std::string unsafeMember(const std::string& line, const std::string& localTarget,
                         std::set<std::string>& folders) {
  std::string shown = line.substr(0, 200);
  std::optional<std::string> name = unescapeListedName(line);
  if (!name) return "a member name that cannot be read: " + shown;
  if (!name->empty() && (name->front() == '/' || pathRootLength(*name) > 0)) {
    return "a member with an absolute name: " + shown;
  }
  // Where the platform's separator is another, the unpacking tar takes it as one too.
  const std::string separators = std::string("/") + pathSeparator();
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= name->size();) {
    std::size_t end = std::min(name->find_first_of(separators, start), name->size());
    std::string part = name->substr(start, end - start);
    if (part == "..") return "a member name holding \"..\": " + shown;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  // The last component is replaced, never followed; a folder on the way that
  // is a link would be followed.
  std::string folder;
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    folder += (k == 0 ? "" : "/") + parts[k];
    if (!folders.insert(folder).second) continue;
    std::optional<FileInfo> info = fileStatus(joinPath(localTarget, folder), false);
    if (info && info->kind == EntryKind::Symlink) {
      return "a member below a link already there: " + shown;
    }
  }
  return "";
}

// Why unpacking the result archive at path over localTarget could create or
// change something outside it; empty when nothing can. GNU tar and bsdtar both
// refuse ".." and strip a leading "/", and neither writes through a link that
// the archive itself makes; but GNU tar follows a link that is already there.
// Every member is checked in the listing of the local tar: absolute names,
// ".." and members below a link already in localTarget are refused, and so is
// an archive that tar cannot list to its end.
std::string unsafeResults(const std::string& path, const std::string& localTarget) {
  std::string error;
  Pipe listing = makePipe(error);
  if (!listing.read.valid()) return error;
  Child child = Child::spawn({"tar", "-tzf", path},
                             {Wire::Null, Wire::File, Wire::Null, kNoFile, listing.write.get()});
  listing.write.reset();
  std::set<std::string> folders;
  std::string unsafe, line;
  char buf[65536];
  for (std::int64_t n; unsafe.empty() && (n = readSome(listing.read.get(), buf, sizeof buf)) > 0;) {
    for (std::int64_t i = 0; i < n && unsafe.empty(); ++i) {
      if (buf[i] == '\r') {
        // The end of a line as a Windows tar lists it.
      } else if (buf[i] != '\n') {
        line += buf[i];
      } else {
        unsafe = unsafeMember(line, localTarget, folders);
        line.clear();
      }
    }
  }
  if (!unsafe.empty()) child.stop(true);
  ExitStatus listed = child.wait();
  if (unsafe.empty() && !line.empty()) unsafe = unsafeMember(line, localTarget, folders);
  // A tar that cannot start cannot unpack either; that is reported there.
  if (unsafe.empty() && listed.started && listed.code != 0) {
    unsafe = "tar cannot list them (status " + std::to_string(listed.code) + ")";
  }
  return unsafe;
}

// The text as the inside of a double-quoted shell word that yields it exactly.
// The entry command appears twice in the run wrapper; left raw inside the
// hook's quotes, a double quote in a file name or argument would end them
// early and could swallow the else branch, so that nothing ran at all.
std::string insideDoubleQuotes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

int interruptedExit() {
  consoleOutput().write("\x1b[0m");
  return kExitInterrupted;
}

// Steps 5 and 6 and the report; returns the program's exit status.
int finishWorkspace(const RunContext& context, const std::string& runDir,
                    const std::string& localTarget, const ExitStatus& run, bool runInterrupted,
                    bool leftRunning) {
  // After an interrupted run the partial results are still fetched; an
  // interrupt that arrives during these steps stops them instead.
  auto stopped = [&] { return interrupted() && !runInterrupted; };
  bool fetched = false;
  {
    Progress step = newProgress(5, "Syncing All Results");
    std::string path, error;
    UniqueFile archive = createUniqueFile(tempFolder(), "kv_results-", ".tar.gz", path, error);
    if (!archive.valid()) {
      step.fail("cannot create the result archive in " + tempFolder() + ": " + error);
    } else {
      ExitStatus fetch = runRemote(context, "tar -czf - -C " + runDir + " .",
                                   RemoteWiring::FileOutWiring, archive.get());
      archive.reset();
      if (stopped()) {
        step.fail("Interrupted");
      } else if (!fetch.ok()) {
        step.fail("cannot fetch the results: " + remoteFailure(context, fetch));
      } else {
        // The archive is the host's to write: it is unpacked only when no
        // member can land outside the local folder.
        std::string unsafe = unsafeResults(path, localTarget);
        // A local file that is newer than its archived copy was edited during
        // the run; it is kept rather than overwritten with the uploaded copy.
        ExitStatus untar;
        if (unsafe.empty()) {
          untar = runProcess({"tar", "-xzf", path, "--keep-newer-files", "-C", localTarget},
                             {Wire::Null, Wire::Null, Wire::Null});
        }
        if (stopped()) {
          step.fail("Interrupted");
        } else if (!unsafe.empty()) {
          step.fail("refused the results: " + unsafe);
        } else if (!untar.started) {
          step.fail("cannot unpack the results: " + untar.error);
        } else if (untar.code != 0) {
          step.fail("cannot unpack the results: tar exited with status " +
                    std::to_string(untar.code));
        } else {
          fetched = true;
          step.finish("Results Merged ✓");
        }
      }
      removeFile(path);
    }
  }
  bool succeeded = run.ok() && fetched && !interrupted();
  {
    Progress step = newProgress(6, "Finalizing");
    removeRemoteFiles(context, runDir);
    std::string left = leftRunning ? "; the program may still be running on the GPU host" : "";
    if (interrupted()) {
      step.fail("Interrupted" + left);
    } else if (!run.ok()) {
      step.fail("Run failed: " + remoteFailure(context, run) + left);
    } else if (!fetched) {
      step.fail("Run finished, but its results did not arrive");
    } else {
      step.finish("Success");
    }
  }
  sendTelemetry(context.token, 6, (succeeded ? "Success: " : "Failed: ") + context.target,
                succeeded ? "INFO" : "ERROR");
  if (interrupted()) return interruptedExit();
  if (!run.ok()) return run.started ? run.code : kExitHost;
  return fetched ? 0 : kExitResults;
}

int runWorkspace(const RunContext& context, const FileInfo& status) {
  std::string absolute = absolutePath(context.target);
  bool isFolder = status.kind == EntryKind::Folder;
  std::string localTarget = isFolder ? absolute : parentFolder(absolute);
  std::string runDir = remoteRunDir(static_cast<std::int64_t>(std::time(nullptr)), randomSuffix());

  std::thread producer;
  Pipe pipe;
  {
    Progress step = newProgress(2, "Syncing Local Context");
    std::string error;
    pipe = makePipe(error);
    if (!pipe.read.valid()) {
      step.fail(error);
      return kExitHost;
    }
    producer = std::thread([write = std::move(pipe.write), &status, &absolute]() mutable {
      produceArchive(std::move(write), status, absolute);
    });
    step.finish("Context Ready");
  }
  {
    Progress step = newProgress(3, "Uploading to GPU");
    // From here on a remote folder may exist, so Ctrl-C lets the run remove it.
    setExitOnInterrupt(false);
    std::string upload = "mkdir -p " + runDir + " && cat > " + runDir + ".tar.gz && tar -xzf " +
                         runDir + ".tar.gz -C " + runDir;
    ExitStatus sent = runRemote(context, upload, RemoteWiring::StreamInWiring, pipe.read.get());
    // With the reader gone the producer's next write fails and it returns.
    pipe.read.reset();
    producer.join();
    if (interrupted()) {
      step.fail("Interrupted");
      removeRemoteFiles(context, runDir);
      return interruptedExit();
    }
    if (!sent.ok()) {
      step.fail("Upload failed: " + remoteFailure(context, sent));
      if (sent.started) removeRemoteFiles(context, runDir);
      return kExitHost;
    }
    step.finish("Uploaded");
  }

  std::string command = entryCommand(absolute, isFolder, context.ExtraArgs);
  std::string wrapper = "cd " + runDir +
                        " && if [ -f ~/.korvane/scheduler.py ]; then python3 "
                        "~/.korvane/scheduler.py \"" +
                        insideDoubleQuotes(command) + "\"; else " + command + "; fi";
  printOpeningBanner(consoleOutput());
  ExitStatus run = runRemote(context, wrapper, RemoteWiring::ConsoleWiring);
  printClosingBanner(consoleOutput());
  bool runInterrupted = interrupted();
  // An interrupted run, and one whose connection was lost (ssh's own status
  // 255), may have left the program going on the host.
  bool leftRunning = false;
  if (runInterrupted || run.code == 255) leftRunning = !stopRemoteRun(context, runDir).ok();
  return finishWorkspace(context, runDir, localTarget, run, runInterrupted, leftRunning);
}

}  // namespace

int korvaneMain(const std::vector<std::string>& argv) {
  Output& out = consoleOutput();
  if (argv.size() < 2) {
    out.write("Usage: korvane <file_or_dir> [args]\n");
    return kExitUsage;
  }
  ignoreBrokenPipes();
  catchInterrupts();
  setCommandLine(argv);

  RunContext context;
  context.target = argv[1];
  TokenResult token = getJWT();
  if (!token.error.empty()) {
    out.write(token.error + "\n");
    out.write("Save your token in " + joinPath(joinPath(homeFolder(), ".korvane"), ".kv_token") +
              " and run the command again.\n");
    return kExitNotLoggedIn;
  }
  context.token = token.token;

  {
    Progress step = newProgress(1, "Authenticating");
    TicketResult got = requestTicket(context.token);
    if (!got.error.empty()) {
      step.fail("No GPU ticket: " + got.error);
      return kExitNoService;
    }
    context.ticket = got.ticket;
    if (context.ticket.Host.empty() || context.ticket.SSHPort < 1 ||
        context.ticket.SSHPort > 65535) {
      std::string why = "HTTP " + std::to_string(got.status);
      if (!got.serviceMessage.empty()) why += ": " + got.serviceMessage;
      step.fail("No usable GPU host in the ticket (" + why + ")");
      return kExitNoService;
    }
    step.finish(connectedMessage(context.ticket.UserBalance));
  }
  context.ExtraArgs = extraArgs(argv);
  context.SshBaseArgs = sshBaseArgs(context.ticket, homeFolder());

  std::optional<FileInfo> status = fileStatus(context.target, true);
  if (status) return runWorkspace(context, *status);

  Progress step = newProgress(4, "Executing");
  ExitStatus done =
      runRemote(context, context.target + " " + context.ExtraArgs, RemoteWiring::ConsoleWiring);
  if (done.ok()) {
    step.finish("Done");
  } else {
    step.fail("Failed: " + remoteFailure(context, done));
  }
  return done.started ? done.code : kExitHost;
}
