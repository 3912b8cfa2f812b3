/*
 * Standard output on POSIX as the program's Output: a single function-local object whose writes
 * are serialised by a mutex so that text from different threads does not interleave;
 * restoreConsole has nothing to undo.
 */
#include <unistd.h>

#include <cerrno>

#include "console.h"

namespace {

class StdoutOutput : public Output {
 public:
  void write(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    while (!text.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
      // A write cut short by a signal is retried, and a partial write goes on from where it
      // stopped.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a closed or full console: nothing sensible left to do
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
};

}  // namespace

Output& consoleOutput() {
  static StdoutOutput out;
  return out;
}

void restoreConsole() {}
