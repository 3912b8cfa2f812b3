// A GPU host without ssh, for the tests of what talks to a RemoteHost: the
// follower, the clean-up and whole runs. Each invocation is answered by the
// next session of a script, in the order the invocations come; an armed
// removal's session (its input streamed in, no output), which runs beside the
// others, is answered apart by a listener.
#pragma once

#include <functional>
#include <mutex>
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
};

class FakeHost : public RemoteHost {
 public:
  using Session = FakeSession;

  // How the armed removal's session answers.
  enum class Listener {
    Listens,      // reads the input to its end; succeeds when it was the word
    FailsAtOnce,  // the session could not open: kSshFailed, nothing read
    BreaksAfter,  // reads the input, then the connection breaks: kSshFailed
  };

  // One invocation as the host saw it.
  struct Call {
    std::string command;
    RemoteWiring wiring;
    OnInterrupt onInterrupt;
    std::vector<PortForward> forwards;
  };

  // After the script, every invocation is answered by rest: by default one
  // that fails as an unreachable host does.
  explicit FakeHost(std::vector<Session> script = {}, Session rest = {"", kSshFailed},
                    Listener listener = Listener::Listens);

  // Reads the invocation's input to its end (as the host's shell would)
  // before its session writes; safe from several threads at once.
  ExitStatus run(const std::string& commandLine, RemoteWiring wiring, RemoteFiles files,
                 OnInterrupt onInterrupt, const std::vector<PortForward>& forwards) override;
  // The status's error for a host that refuses for good, "the connection
  // failed" for another kSshFailed, otherwise "exit status N".
  std::string explainFailure(const ExitStatus& status) override;
  // An invocation with nothing wired, answered as the others are.
  ExitStatus look(const std::string& commandLine, std::chrono::seconds connectLimit) override;

  std::vector<Call> calls() const;
  std::vector<std::string> commands() const;
  // What the armed removal's session read.
  std::string heard() const;

 private:
  ExitStatus listen(NativeFile input);

  const std::vector<Session> script_;
  const Session rest_;
  const Listener listener_;
  mutable std::mutex mutex_;
  std::size_t next_ = 0;
  std::vector<Call> calls_;
  std::string heard_;
};

}  // namespace korvane
