// Reading and writing whole files in tests, on POSIX.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "files.h"
#include "sandbox.h"

namespace {

// Larger than any file a test reads back.
constexpr std::size_t kFileLimit = std::size_t{1} << 31;

}  // namespace

// When readWholeFile gives nothing, as for a file that cannot be read or exceeds the 2 GiB limit,
// the result is the empty string, which looks the same as an empty file.
std::string readFile(const std::string& path) {
  return readWholeFile(path, kFileLimit).value_or("");
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  std::error_code ignored;
  std::filesystem::create_directories(parentFolder(path), ignored);
  // The file is created or truncated with 0600 and only gets its mode after the content is in, so
  // a read-only mode such as 0400 still lets the write through.
  UniqueFile file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file.valid()) {
    // Either failure adds a test failure without ending the test and skips the chmod.
    ADD_FAILURE() << "cannot create " << path << ": " << lastErrorText();
    return;
  }
  if (Status written = writeAll(file.get(), content.data(), content.size()); !written) {
    ADD_FAILURE() << "cannot write " << path << ": " << written.error();
    return;
  }
  ::fchmod(static_cast<int>(file.get()), static_cast<mode_t>(mode));
}
