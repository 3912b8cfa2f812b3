// A GPU host without ssh, for the tests of what talks to a RemoteHost: the
// follower, the clean-up and whole runs. Each invocation is answered by the
// next session of a script, in the order the invocations come.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/remote_host.h"

namespace korvane {

// One scripted session of a FakeHost.
struct FakeSession {
  std::string output;  // written into the invocation's output file, when it has one
  int code = 0;        // the ssh status it ends with
  // When given, called once the output is written, before the status is
  // returned: what happens while the session is still open.
  std::function<void()> then = {};
  // The status's error: with kSshFailed, a host that refuses for good.
  std::string error = {};
  // After its output, the session reads its input to the end before its
  // status (as the run's session waits for korvane's word after the
  // results), and the host hears what came.
  bool hears = false;
  // When given, after its output (and then) the session waits for the words
  // that korvane says while it follows (all that came in one piece, to a
  // line's end), which the host hears, and then writes this: what the host
  // sends once the program has stopped.
  std::optional<std::string> afterWords = std::nullopt;
};

class FakeHost : public RemoteHost {
 public:
  using Session = FakeSession;

  // One invocation as the host saw it.
  struct Call {
    std::string command;
    RemoteWiring wiring;
    OnInterrupt onInterrupt;
    std::vector<PortForward> forwards;
  };

  // After the script, every invocation is answered by rest: by default one
  // that fails as an unreachable host does.
  explicit FakeHost(std::vector<Session> script = {}, Session rest = {"", kSshFailed});

  // Before its session writes, reads the upload from the invocation's input,
  // when the command unpacks one (it begins with the upload's "mkdir -p"): one
  // gzip member, read to its end, as the host's unpacker does; and a
  // session's input that holds no upload, only when it hears. Safe from
  // several threads at once.
  ExitStatus run(const std::string& commandLine, RemoteWiring wiring, RemoteFiles files,
                 OnInterrupt onInterrupt, const std::vector<PortForward>& forwards) override;
  // The status's error for a host that refuses for good, "the connection
  // failed" for another kSshFailed, otherwise "exit status N".
  std::string explainFailure(const ExitStatus& status) override;
  // An invocation with nothing wired, answered as the others are.
  ExitStatus look(const std::string& commandLine, std::chrono::seconds connectLimit) override;

  std::vector<Call> calls() const;
  std::vector<std::string> commands() const;
  // What the sessions read after the upload, if any: the words and what
  // those that hear read to the end.
  std::string heard() const;

 private:
  const std::vector<Session> script_;
  const Session rest_;
  mutable std::mutex mutex_;
  std::size_t next_ = 0;
  std::vector<Call> calls_;
  std::string heard_;
};

}  // namespace korvane
