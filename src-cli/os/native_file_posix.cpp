/*
 * POSIX descriptors: reads and writes retry a call that a signal interrupted, and errors become
 * strerror text with a lower-case first letter.
 */
#include "os/native_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace korvane {

namespace {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = asciiLower(text[0]);
  return text;
}

}  // namespace

bool UniqueFile::reset() {
  if (file_ == kNoFile) return true;
  int rc = ::close(static_cast<int>(file_));
  file_ = kNoFile;
  // An interrupted close is taken as done and not retried, since the descriptor is forgotten here
  // either way.
  return rc == 0 || errno == EINTR;
}

Result<Pipe> makePipe() {
  int fds[2];
  // O_CLOEXEC marks both ends close-on-exec as they are made, leaving no gap in which a child
  // could inherit them.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("cannot create pipe: " + lastErrorText());
  widenPipe(fds[1]);
  return Pipe{UniqueFile(fds[0]), UniqueFile(fds[1])};
}

void widenPipe(NativeFile file) {
#ifdef F_SETPIPE_SZ
  // Setting the size through the write end widens the one pipe both ends share; a refusal leaves
  // the default.
  static_cast<void>(::fcntl(static_cast<int>(file), F_SETPIPE_SZ, 1 << 20));
#else
  static_cast<void>(file);
#endif
}

std::int64_t readSome(NativeFile file, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(file), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

Status writeAll(NativeFile file, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(static_cast<int>(file), p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errnoText(n < 0 ? errno : EIO));
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

NativeFile standardOutputFile() {
  return STDOUT_FILENO;
}

std::string lastErrorText() {
  return errnoText(errno);
}

}  // namespace korvane
