/*
 * Starts and waits for children on POSIX through posix_spawnp. spawn turns the wiring into file
 * actions and spawn attributes and keeps the pid; wait, waitFor, stop and reap all act on that
 * pid. The decoded status is cached in status_ once collected, so later waits return it and stop
 * and reap leave a collected child alone.
 */
#include "os/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace korvane {

namespace {

std::string errorText(const std::string& program, int err) {
  return "cannot start " + program + ": " + std::strerror(err);
}

// A normal exit gives its own status, and a signal gives 128 plus its number (SIGKILL, 9, gives
// 137); any other report leaves code at -1.
ExitStatus decodeStatus(int raw) {
  ExitStatus s;
  s.started = true;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.code = 128 + WTERMSIG(raw);
  }
  return s;
}

// Wires one standard stream: dup2 of the given file, /dev/null, or nothing.
// The dup2'd copy is not close-on-exec, so only these three reach the child.
int wire(posix_spawn_file_actions_t* actions, Wire w, NativeFile f, int target, bool input) {
  switch (w) {
    case Wire::Inherit:
      return 0;
    case Wire::Null:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                              input ? O_RDONLY : O_WRONLY, 0);
    case Wire::File:
      // File wiring without a file fails the whole spawn with EBADF, reported like any other start
      // error.
      if (f == kNoFile) return EBADF;
      return posix_spawn_file_actions_adddup2(actions, static_cast<int>(f), target);
  }
  return EINVAL;
}

}  // namespace

Child Child::spawn(const std::vector<std::string>& argv, const Wiring& wiring,
                   const std::vector<std::string>* env, const std::string& cwd) {
  Child child;
  if (argv.empty()) {
    child.error_ = "cannot start a program without a name";
    return child;
  }
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers; the strings stay in argv for the whole call, so these
  // pointers stay valid.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);

  // Ignored signals survive exec; the child gets the usual defaults back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // SETSIGMASK with the empty set starts the child with no blocked signals, whatever this thread
  // had blocked.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (wiring.ownGroup) {
    // Group 0 makes the child's own pid its process group id.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  int rc = wire(&actions, wiring.in, wiring.inFile, 0, true);
  if (rc == 0) rc = wire(&actions, wiring.out, wiring.outFile, 1, false);
  if (rc == 0) rc = wire(&actions, wiring.err, wiring.errFile, 2, false);
  // The folder change happens in the child before exec, so a folder it cannot enter makes the
  // spawn fail rather than run elsewhere.
  if (rc == 0 && !cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  if (rc == 0) {
    // Without env, the child gets this program's current environment through environ.
    rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env ? envp.data() : environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    child.error_ = errorText(argv[0], rc);
    return child;
  }
  child.pid_ = pid;
  return child;
}

void Child::reap() {
  if (pid_ > 0 && !status_) {
    stop(true);
    wait();
  }
}

ExitStatus Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) {
    ExitStatus s;
    s.error = error_;
    return s;
  }
  int raw = 0;
  pid_t rc;
  do {
    rc = ::waitpid(static_cast<pid_t>(pid_), &raw, 0);
  } while (rc < 0 && errno == EINTR);
  // A failed waitpid still counts as started, with code -1 and the system's reason.
  status_ = rc < 0 ? ExitStatus{true, -1, std::strerror(errno)} : decodeStatus(raw);
  return *status_;
}

std::optional<ExitStatus> Child::waitFor(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return wait();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs; it is polled every 5 ms until
    // the deadline.
    pid_t rc = ::waitpid(static_cast<pid_t>(pid_), &raw, WNOHANG);
    if (rc == static_cast<pid_t>(pid_)) {
      status_ = decodeStatus(raw);
      return status_;
    }
    // Any real error is left to wait, which records it in status_.
    if (rc < 0 && errno != EINTR) return wait();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::stop(bool hard) {
  if (pid_ > 0 && !status_) ::kill(static_cast<pid_t>(pid_), hard ? SIGKILL : SIGTERM);
}

// Children still get SIGPIPE's default back through the sigdefault set in spawn.
void ignoreBrokenPipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace korvane
