#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "os/interrupt.h"

namespace korvane {

namespace {

std::atomic<int> g_interrupts{0};
std::atomic<bool> g_exitAtOnce{true};
std::atomic<bool> g_sessionEnding{false};
std::atomic<pid_t> g_foreground{0};
// The foreground child's input carries the first two Ctrl-C as words.
std::atomic<bool> g_carried{false};
// An interrupt that arrived while no child was named: the next one named is
// asked to stop in its place. One that reached a child is spent, so that the
// run can still start the children that clean up after it.
std::atomic<bool> g_undelivered{false};

// Only async-signal-safe calls here: atomics, kill, write and _exit. errno is
// put back on return, so the call that the signal interrupted (a waitpid
// checking for EINTR) does not see what kill left in it.
void onInterrupt(int sig) {
  const int savedErrno = errno;
  if (sig != SIGINT) g_sessionEnding.store(true);
  int count = g_interrupts.fetch_add(1) + 1;
  if (count > 2 || g_exitAtOnce.load()) {
    static const char kReset[] = "\x1b[0m\n";
    ssize_t ignored = ::write(STDOUT_FILENO, kReset, sizeof kReset - 1);
    (void)ignored;
    pid_t child = g_foreground.load();
    if (child > 0) ::kill(child, SIGKILL);
    ::_exit(130);
  }
  pid_t child = g_foreground.load();
  if (sig == SIGINT && g_carried.load()) {
    // Its input says it.
  } else if (child > 0) {
    ::kill(child, SIGTERM);
  } else {
    g_undelivered.store(true);
  }
  errno = savedErrno;
}

}  // namespace

void catchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

bool interrupted() {
  return g_interrupts.load() > 0;
}

bool interruptedAgain() {
  return g_interrupts.load() > 1;
}

bool sessionEnding() {
  return g_sessionEnding.load();
}

void setExitOnInterrupt(bool atOnce) {
  g_exitAtOnce.store(atOnce);
}

void setForegroundChild(Child* child) {
  pid_t pid = child && child->started() ? static_cast<pid_t>(child->id()) : 0;
  g_carried.store(false);
  g_foreground.store(pid);
  if (pid > 0 && g_undelivered.exchange(false)) child->stop(false);
}

void carryInterruptsAsWords(bool carried) {
  g_carried.store(carried);
}

bool waitForInterrupt(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!interrupted() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!interrupted()) return false;
  g_undelivered.store(false);
  return true;
}

}  // namespace korvane
