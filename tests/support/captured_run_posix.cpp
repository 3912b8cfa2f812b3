/*
 * Collects a running child's standard output and error on POSIX, polling both and appending what
 * arrives to the run's result.
 */
#include <poll.h>

#include "test_support.h"

namespace korvane {

bool CapturedRun::pump(std::chrono::milliseconds wait) {
  UniqueFile* files[2] = {&out_, &err_};
  std::string* sinks[2] = {&result_.out, &result_.err};
  pollfd fds[2];
  for (int i = 0; i < 2; ++i) fds[i] = {static_cast<int>(files[i]->get()), POLLIN, 0};
  if (fds[0].fd < 0 && fds[1].fd < 0) return false;
  // A timeout or poll failure reads nothing but reports the outputs as still open; poll skips an
  // ended output's negative descriptor.
  if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[65536];
    std::int64_t n = readSome(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else {
      files[i]->reset();
    }
  }
  return out_.valid() || err_.valid();
}

}  // namespace korvane
