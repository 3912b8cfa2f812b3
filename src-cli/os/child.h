// Child processes and how their standard streams are wired. Children are
// always started from an argument vector, found on the PATH, never through a
// shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/native_file.h"

namespace korvane {

// Where one standard stream of a child goes.
enum class Wire {
  Inherit,  // the program's own stream, as it is (redirections included)
  Null,     // nothing: input reads end-of-file at once, output is discarded
  File,     // the given native file
};

struct Wiring {
  Wire in = Wire::Null;
  Wire out = Wire::Inherit;
  Wire err = Wire::Inherit;
  NativeFile inFile = kNoFile;
  NativeFile outFile = kNoFile;
  NativeFile errFile = kNoFile;
  // POSIX: the child starts a process group of its own, which the terminal's
  // Ctrl-C does not reach (this program decides what it does). On Windows
  // every child has one.
  bool ownGroup = false;
};

// The outcome of a child once it has ended.
struct ExitStatus {
  bool started = false;  // false: the program could not be started; see error
  int code = -1;         // exit status; 128 + signal number when killed by a signal
  std::string error;     // why it could not be started
  bool ok() const { return started && code == 0; }
};

// A running child. Destroying a Child that is still running kills and reaps it,
// so no child outlives its owner by accident.
class Child {
 public:
  // Starts argv[0] (searched on the PATH) with the arguments and wiring. When
  // env is given it is the child's whole environment ("NAME=value" entries);
  // otherwise the child inherits the program's. Signals that this program
  // ignores are restored to their defaults in the child. A non-empty cwd is the
  // folder the child starts in; the child fails to start when it cannot go there.
  static Child spawn(const std::vector<std::string>& argv, const Wiring& wiring,
                     const std::vector<std::string>* env = nullptr, const std::string& cwd = "");

  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool started() const { return pid_ > 0; }
  // The platform's process id (on Windows the process handle); meaningful only
  // when started.
  std::intptr_t id() const { return pid_; }
  const std::string& error() const { return error_; }
  // Waits for the child to end and returns its status; later calls return the same.
  ExitStatus wait();
  // Waits at most timeout; returns nothing when the child is still running.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);
  // Sends the platform's termination request (SIGTERM), or kills (SIGKILL) when hard.
  // Windows has no such request for a console program: both end it at once,
  // leaving the statuses the signals would (143, 137).
  void stop(bool hard);

 private:
  // Kills and waits for a child that is still running.
  void reap();

  std::intptr_t pid_ = -1;
  std::string error_;
  std::optional<ExitStatus> status_;
};

// Starts a child and waits for it.
ExitStatus runProcess(const std::vector<std::string>& argv, const Wiring& wiring);

// Makes a write into a pipe whose reader has gone an error return instead of a
// signal that ends the program. Called once at program start.
void ignoreBrokenPipes();

}  // namespace korvane
