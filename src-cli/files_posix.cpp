/*
 * POSIX versions of the files.h functions built on the plain system calls: stat or lstat turned
 * into FileInfo by fileInfoOf, readdir listings sorted, readlink and getcwd retried with growing
 * buffers, reads and writes retried after signals, and new files created exclusively under random
 * names.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "files.h"
#include "stat_posix.h"

char pathSeparator() {
  return '/';
}

std::size_t pathRootLength(const std::string& path) {
  return !path.empty() && path[0] == '/' ? 1 : 0;
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

std::string tempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return tmp;
  return "/tmp";
}

// getcwd fails with ERANGE when the buffer is too small; it then doubles (4096, 8192, ...) until
// the path fits, and any other error gives empty text.
std::string currentFolder() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return buf.data();
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
}

std::optional<FileInfo> fileStatus(const std::string& path, bool followLinks) {
  struct stat st;
  // lstat reports a symbolic link itself rather than what it points to.
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return fileInfoOf(st);
}

std::optional<std::vector<std::string>> listFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  // readdir returns names in no set order; sorting by std::string's byte comparison gives the same
  // listing every time.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> readLinkTarget(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // A result that fills the whole buffer may have been cut, as readlink does not say; a 256-byte
    // target is therefore read again with 512 bytes.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

UniqueFile openForReading(const std::string& path) {
  // O_NONBLOCK keeps a named pipe that slipped in from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode is cleared after the open so that later reads block normally; when fcntl
    // fails, the file stays non-blocking.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return UniqueFile(fd);
}

std::int64_t readSome(NativeFile file, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(file), buffer, size);
    // Only EINTR is retried; 0 means the end and -1 any other error.
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool writeAll(NativeFile file, const void* data, std::size_t size, std::string& error) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(static_cast<int>(file), p, size);
    if (n < 0 && errno == EINTR) continue;
    // A write returning 0 is reported as EIO rather than looping without progress.
    if (n <= 0) {
      error = std::strerror(n < 0 ? errno : EIO);
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

UniqueFile createUniqueFile(const std::string& folder, const std::string& prefix,
                            const std::string& suffix, std::string& path, std::string& error) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  // Up to 100 names are tried, and only EEXIST moves on to another; O_EXCL with O_NOFOLLOW refuses
  // any entry already at the name, a symbolic link included, and 0600 leaves access to the owner
  // alone, as the umask can only remove bits.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    // sizeof kChars - 1 leaves out the terminating NUL, so each character is one of the 62 letters
    // and digits.
    for (int i = 0; i < 6; ++i) name += kChars[rd() % (sizeof kChars - 1)];
    name += suffix;
    std::string candidate = joinPath(folder, name);
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      path = candidate;
      return UniqueFile(fd);
    }
    if (errno != EEXIST) {
      error = std::strerror(errno);
      return {};
    }
  }
  error = "no free name";
  return {};
}

bool removeFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

NativeFile standardOutputFile() {
  // The descriptor itself, not a duplicate, so closing it closes the program's standard output.
  return STDOUT_FILENO;
}
