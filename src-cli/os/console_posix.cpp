/*
 * POSIX standard output and error, each a function-local StdoutOutput on its own descriptor. The
 * per-object lock keeps one call's text from interleaving with another call's on the same stream,
 * and escape sequences pass through unchanged.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "os/console.h"

namespace korvane {

namespace {

class StdoutOutput : public Output {
 public:
  explicit StdoutOutput(int fd) : fd_(fd) {}
  void write(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      // A signal that interrupts the call retries it; a partial write loops on the rest.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a closed or full console: nothing sensible left to do
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  bool terminal() const override { return isatty(fd_) == 1; }
  int columns() const override {
    winsize size{};
    // Not a terminal, or the query fails: the width is unknown.
    if (ioctl(fd_, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
  }

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace

Output& consoleOutput() {
  static StdoutOutput out(STDOUT_FILENO);
  return out;
}

Output& consoleErrors() {
  static StdoutOutput errors(STDERR_FILENO);
  return errors;
}

void restoreConsole() {}

}  // namespace korvane
