#include "remote_host.h"

#include <algorithm>

#include "files.h"
#include "interrupt.h"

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

Wiring wiringFor(RemoteWiring wiring, NativeFile file) {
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

class SshHost : public RemoteHost {
 public:
  SshHost(const CliTicket& ticket, const std::string& home) : ticket_(ticket), home_(home) {}

  ExitStatus run(const std::string& commandLine, RemoteWiring wiring, NativeFile file,
                 OnInterrupt onInterrupt) override {
    std::vector<std::string> argv{"ssh"};
    std::vector<std::string> base = sshBaseArgs(ticket_, home_);
    argv.insert(argv.end(), base.begin(), base.end());
    argv.push_back(commandLine);
    Child child = Child::spawn(argv, wiringFor(wiring, file));
    bool stoppable = onInterrupt == OnInterrupt::Stop;
    if (stoppable) setForegroundChild(&child);
    ExitStatus status = child.wait();
    if (stoppable) setForegroundChild(nullptr);
    return status;
  }

  std::string explainFailure(const ExitStatus& status) override {
    if (!status.started || status.code == 255) return diagnose(status);
    return "exit status " + std::to_string(status.code);
  }

 private:
  // Why ssh failed, found by one more connection attempt that runs nothing and
  // keeps ssh's own error output.
  std::string diagnose(const ExitStatus& status) {
    if (!status.started) return status.error;
    Result<Pipe> errors = makePipe();
    if (!errors) return "ssh failed";
    // The same connection without -q, in batch mode so that nothing waits for
    // the keyboard, running nothing; only its error output is of interest.
    std::vector<std::string> argv{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=15"};
    std::vector<std::string> base = sshBaseArgs(ticket_, home_, false);
    argv.insert(argv.end(), base.begin(), base.end());
    argv.push_back("true");
    Child child = Child::spawn(
        argv, {Wire::Null, Wire::Null, Wire::File, kNoFile, kNoFile, errors->write.get()});
    errors->write.reset();
    std::string text;
    char buf[4096];
    for (std::int64_t n; (n = readSome(errors->read.get(), buf, sizeof buf)) > 0;) {
      if (text.size() < 65536) text.append(buf, static_cast<size_t>(n));
    }
    ExitStatus again = child.wait();
    if (text.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos ||
        text.find("Host key verification failed") != std::string::npos) {
      return "the GPU host's key has changed, so the connection was refused. If the host was "
             "really replaced, forget the old key with: ssh-keygen -R \"" +
             knownHostsName(ticket_) + "\" -f " + knownHostsPath(home_);
    }
    std::string line = lastLine(text);
    if (again.ok()) return "the connection to the GPU host failed and then worked again";
    if (!line.empty()) return line;
    return "ssh exited with status " + std::to_string(status.code);
  }

  CliTicket ticket_;
  std::string home_;
};

}  // namespace

std::vector<std::string> sshBaseArgs(const CliTicket& ticket, const std::string& home, bool quiet) {
  // Trust on first use: the first key a GPU host shows is remembered in the
  // user's own file, and a host that later shows another key is refused.
  // A link that dies without a word is noticed after three unanswered
  // keepalives 10 s apart, so within 40 s of the last answer; resuming is
  // cheap, so a false alarm on a stalled link costs little. A host that does
  // not answer at all holds a step for at most 15 s, enough for a few lost
  // SYNs and a slow key exchange on a 200 ms link.
  std::vector<std::string> args{"-T",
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
                                "-o",
                                "ServerAliveInterval=10",
                                "-o",
                                "ServerAliveCountMax=3",
                                "-o",
                                "ConnectTimeout=15",
                                "root@" + ticket.Host};
  if (quiet) args.insert(args.begin(), "-q");
  return args;
}

std::unique_ptr<RemoteHost> sshHost(const CliTicket& ticket, const std::string& home) {
  return std::make_unique<SshHost>(ticket, home);
}
