#include "host/remote_host.h"

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "host/remote_commands.h"
#include "os/environment.h"
#include "os/files.h"
#include "os/interrupt.h"

namespace korvane {

std::string sshFolder(const std::string& home) {
  return joinPath(home, ".korvane");
}

std::string knownHostsPath(const std::string& home) {
  return joinPath(sshFolder(home), "known_hosts");
}

namespace {

// What the shared connection's socket is called inside its folder.
constexpr const char* kSocketName = "c";

Wiring wiringFor(RemoteWiring wiring, RemoteFiles files) {
  switch (wiring) {
    case RemoteWiring::ConsoleWiring:
      return {Wire::Null, Wire::Inherit, Wire::Inherit};
    case RemoteWiring::StreamInWiring:
      return {Wire::File, Wire::Null, Wire::Null, files.input};
    case RemoteWiring::FileOutWiring:
      return {Wire::Null, Wire::File, Wire::Null, kNoFile, files.output};
    case RemoteWiring::StreamInOutWiring:
      return {Wire::File, Wire::File, Wire::Null, files.input, files.output};
    case RemoteWiring::SilentWiring:
      break;
  }
  return {Wire::Null, Wire::Null, Wire::Null};
}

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

// Whether ssh's errors say that the host showed another key than the one
// remembered for it.
bool hostKeyChanged(const std::string& errors) {
  return errors.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos ||
         errors.find("Host key verification failed") != std::string::npos;
}

// The name ssh files a host under in known_hosts.
std::string knownHostsName(const CliTicket& ticket) {
  if (ticket.SSHPort == 22) return ticket.Host;
  return "[" + ticket.Host + "]:" + std::to_string(ticket.SSHPort);
}

// A child's standard output or its errors, read whole (up to 64 KiB) once
// they are wanted: the child runs meanwhile.
class OutputOf {
 public:
  OutputOf(const std::vector<std::string>& argv, const std::string& cwd, bool errors) {
    Result<Pipe> pipe = makePipe();
    if (!pipe) return;
    Wiring wiring{Wire::Null, Wire::Null, Wire::Null};
    (errors ? wiring.err : wiring.out) = Wire::File;
    (errors ? wiring.errFile : wiring.outFile) = pipe->write.get();
    child_ = Child::spawn(argv, wiring, nullptr, cwd);
    read_ = std::move(pipe->read);
  }

  // The text, and the child's status once it has ended.
  std::string text(ExitStatus* status = nullptr) {
    std::string text;
    char buf[4096];
    for (std::int64_t n;
         read_.get() != kNoFile && (n = readSome(read_.get(), buf, sizeof buf)) > 0;) {
      if (text.size() < 65536) text.append(buf, static_cast<size_t>(n));
    }
    ExitStatus ended = child_.wait();
    if (status) *status = ended;
    return text;
  }

 private:
  Child child_;
  UniqueFile read_;
};

class SshHost : public RemoteHost {
 public:
  SshHost(const CliTicket& ticket, const std::string& home)
      : ticket_(ticket),
        home_(home),
        folder_(sshFolder(home)),
        configured_(sshCommand(ticket, true, {"-G"}, ""), folder_, false),
        defaults_(sshCommand(ticket, true, {"-G", "-F", emptySshConfig()}, ""), folder_, false) {
    Result<std::string> sharing = makeSharingFolder(folder_);
    if (sharing) sharing_ = *sharing;
  }

  ~SshHost() override {
    if (sharing_.empty()) return;
    // Asks the shared connection to end; its socket goes with it.
    Child::spawn(sshCommand(ticket_, true, {"-O", "exit", "-o", controlPath()}, ""),
                 {Wire::Null, Wire::Null, Wire::Null}, nullptr, folder_)
        .wait();
    static_cast<void>(removeFile(joinPath(joinPath(folder_, sharing_), kSocketName)));
    static_cast<void>(removeEmptyFolder(joinPath(folder_, sharing_)));
  }

  ExitStatus run(const std::string& commandLine, RemoteWiring wiring, RemoteFiles files,
                 OnInterrupt onInterrupt, const std::vector<PortForward>& forwards) override {
    std::vector<std::string> options = sharingOptions();
    std::vector<std::string> forwarding = forwardOptions(forwards);
    options.insert(options.end(), forwarding.begin(), forwarding.end());
    return invoke(commandLine, wiring, files, onInterrupt, options);
  }

  ExitStatus look(const std::string& commandLine, std::chrono::seconds connectLimit) override {
    std::vector<std::string> options = sharingOptions();
    options.insert(
        options.begin(),
        {"-o", "ConnectTimeout=" + std::to_string(std::max<long long>(1, connectLimit.count()))});
    return invoke(commandLine, RemoteWiring::SilentWiring, {}, OnInterrupt::Finish, options);
  }

  std::string explainFailure(const ExitStatus& status) override {
    if (refusedForGood(status)) return status.error;
    if (!status.started || connectionFailed(status)) return diagnose(status);
    return "exit status " + std::to_string(status.code);
  }

 private:
  ExitStatus invoke(const std::string& commandLine, RemoteWiring wiring, RemoteFiles files,
                    OnInterrupt onInterrupt, const std::vector<std::string>& options) {
    // ssh's own messages go to a file of the invocation's own, apart from the
    // remote program's errors, and are read once it has failed: a host that
    // refuses for good is then told from one out of reach without another
    // attempt to connect. (A pipe would not do: a shared connection holds
    // the errors of the invocations it carries as long as their sessions.)
    const std::string log = ".kv_ssh_" + randomSuffix() + ".log";
    std::vector<std::string> logged{"-E", log};
    logged.insert(logged.end(), options.begin(), options.end());
    const std::vector<std::string>& ciphers = cipherOptions();
    logged.insert(logged.end(), ciphers.begin(), ciphers.end());
    Wiring wired = wiringFor(wiring, files);
    wired.ownGroup = onInterrupt == OnInterrupt::Words;
    Child child =
        Child::spawn(sshCommand(ticket_, false, logged, commandLine), wired, nullptr, folder_);
    bool stoppable = onInterrupt != OnInterrupt::Finish;
    if (stoppable) setForegroundChild(&child);
    ExitStatus status = child.wait();
    if (stoppable) setForegroundChild(nullptr);
    const std::string logPath = joinPath(folder_, log);
    if (connectionFailed(status)) {
      Result<std::string> errors = readWholeFile(logPath, 65536);
      if (errors && hostKeyChanged(*errors)) status.error = hostKeyMessage();
    }
    static_cast<void>(removeFile(logPath));
    return status;
  }

  // The options that share one connection between invocations, where the
  // platform's ssh can.
  std::vector<std::string> sharingOptions() const {
    if (sharing_.empty()) return {};
    // The first invocation opens the connection, which then stays in the
    // background for the next ones; it ends by itself once no invocation
    // has used it for a minute, should this program end without closing it.
    return {"-o", "ControlMaster=auto", "-o", controlPath(), "-o", "ControlPersist=60"};
  }

  // The cipher options of every invocation (cipherPreference), from the two
  // `ssh -G` started with the host; the first invocation waits for them.
  const std::vector<std::string>& cipherOptions() {
    std::call_once(ciphersRead_,
                   [&] { ciphers_ = cipherPreference(configured_.text(), defaults_.text()); });
    return ciphers_;
  }

  // The options that forward the ports. A port that cannot be listened on
  // here is passed over, as ssh does without ExitOnForwardFailure, which a
  // user's own configuration might set: the run goes on without it.
  static std::vector<std::string> forwardOptions(const std::vector<PortForward>& forwards) {
    if (forwards.empty()) return {};
    std::vector<std::string> options{"-o", "ExitOnForwardFailure=no"};
    for (const PortForward& forward : forwards) {
      options.push_back("-L");
      options.push_back("127.0.0.1:" + std::to_string(forward.local) +
                        ":localhost:" + std::to_string(forward.remote));
    }
    return options;
  }

  // Why ssh failed, found by one more connection attempt that runs nothing and
  // keeps ssh's own error output.
  std::string diagnose(const ExitStatus& status) {
    if (!status.started) return status.error;
    // A connection of its own without -q, running nothing; only its error
    // output is of interest.
    ExitStatus again;
    std::string text = OutputOf(sshCommand(ticket_, false, {}, "true"), folder_, true).text(&again);
    if (hostKeyChanged(text)) return hostKeyMessage();
    if (text.find("Permission denied") != std::string::npos && keyNeedsPassphrase()) {
      return "the key " + joinPath(folder_, ".kv_ident") +
             " needs its passphrase, and korvane never asks for one: add the key to your ssh "
             "agent (ssh-add " +
             joinPath(folder_, ".kv_ident") + ") and run the command again";
    }
    std::string line = lastLine(text);
    if (again.ok()) return "the connection to the GPU host failed and then worked again";
    if (!line.empty()) return line;
    return "ssh exited with status " + std::to_string(status.code);
  }

  // Whether the key cannot be read without a passphrase.
  bool keyNeedsPassphrase() {
    ExitStatus read = Child::spawn({"ssh-keygen", "-y", "-P", "", "-f", ".kv_ident"},
                                   {Wire::Null, Wire::Null, Wire::Null}, nullptr, folder_)
                          .wait();
    return read.started && read.code != 0;
  }

  std::string hostKeyMessage() const {
    return "the GPU host's key has changed, so the connection was refused. If the host was "
           "really replaced, forget the old key with: ssh-keygen -R \"" +
           knownHostsName(ticket_) + "\" -f " + knownHostsPath(home_);
  }

  std::string controlPath() const { return "ControlPath=" + sharing_ + "/" + kSocketName; }

  CliTicket ticket_;
  std::string home_;
  std::string folder_;   // where ssh runs
  std::string sharing_;  // the shared connection's folder inside folder_; empty: none
  OutputOf configured_;  // ssh -G with the configuration in force
  OutputOf defaults_;    // ssh -G with none
  std::once_flag ciphersRead_;
  std::vector<std::string> ciphers_;
};

}  // namespace

std::string handFetchCommand(const CliTicket& ticket, const std::string& home,
                             const std::string& runDir) {
  const std::string folder = sshFolder(home);
  std::string command = "ssh -p " + std::to_string(ticket.SSHPort) + " -i \"" +
                        joinPath(folder, ".kv_ident") + "\" -o UserKnownHostsFile=\"" +
                        joinPath(folder, "known_hosts") + "\" root@" + ticket.Host +
                        " \"tar -czf - -C " + runDir + " .\" > kv_results.tar.gz";
  // Windows PowerShell re-encodes what ">" writes, which corrupts an
  // archive; cmd writes the bytes as they come, from either shell.
  return kWindows ? "cmd /c \"" + command + "\"" : command;
}

std::vector<std::string> cipherPreference(const std::string& configured,
                                          const std::string& defaults) {
  auto ciphersOf = [](const std::string& printed) {
    std::vector<std::string> names;
    std::size_t at = printed.starts_with("ciphers ") ? 0 : printed.find("\nciphers ");
    if (at == std::string::npos) return names;
    at = printed.find(' ', at) + 1;
    std::string list = printed.substr(at, printed.find('\n', at) - at);
    for (std::size_t start = 0; start <= list.size();) {
      std::size_t end = std::min(list.find(',', start), list.size());
      if (end > start) names.push_back(list.substr(start, end - start));
      start = end + 1;
    }
    return names;
  };
  std::vector<std::string> names = ciphersOf(defaults);
  if (names.empty() || names != ciphersOf(configured)) return {};
  auto gcm = [](const std::string& name) {
    return name.starts_with("aes") && name.ends_with("-gcm@openssh.com");
  };
  std::stable_partition(names.begin(), names.end(), gcm);
  if (!gcm(names.front())) return {};
  return {"-o", "Ciphers=" + joined(names, ",")};
}

std::vector<std::string> sshBaseArgs(const CliTicket& ticket, bool quiet) {
  // Trust on first use: the first key a GPU host shows is remembered in the
  // user's own file, and a host that later shows another key is refused. Batch
  // mode: a prompt for a passphrase or a password would wait behind the step
  // indicator where nobody sees it, so a key that needs one is refused
  // instead (and the failure says so). Only the run's key is offered: with
  // many keys in an agent the host would refuse after the first few.
  // A link that dies without a word is noticed after three unanswered
  // keepalives 10 s apart, so within 40 s of the last answer; resuming is
  // cheap, so a false alarm on a stalled link costs little. A host that does
  // not answer at all holds a step for at most 15 s, enough for a few lost
  // SYNs and a slow key exchange on a 200 ms link.
  std::vector<std::string> args{"-T",
                                "-p",
                                std::to_string(ticket.SSHPort),
                                "-i",
                                ".kv_ident",
                                "-o",
                                "StrictHostKeyChecking=accept-new",
                                "-o",
                                "UserKnownHostsFile=known_hosts",
                                "-o",
                                "LogLevel=ERROR",
                                "-o",
                                "IdentitiesOnly=yes",
                                "-o",
                                "BatchMode=yes",
                                "-o",
                                "ServerAliveInterval=10",
                                "-o",
                                "ServerAliveCountMax=3",
                                "-o",
                                "ConnectTimeout=15"};
  if (quiet) args.insert(args.begin(), "-q");
  return args;
}

std::vector<std::string> sshCommand(const CliTicket& ticket, bool quiet,
                                    const std::vector<std::string>& extraOptions,
                                    const std::string& commandLine) {
  std::vector<std::string> argv{"ssh"};
  std::vector<std::string> base = sshBaseArgs(ticket, quiet);
  argv.insert(argv.end(), extraOptions.begin(), extraOptions.end());
  argv.insert(argv.end(), base.begin(), base.end());
  argv.push_back("--");
  argv.push_back("root@" + ticket.Host);
  if (!commandLine.empty()) argv.push_back(commandLine);
  return argv;
}

std::unique_ptr<RemoteHost> sshHost(const CliTicket& ticket, const std::string& home) {
  return std::make_unique<SshHost>(ticket, home);
}

}  // namespace korvane
