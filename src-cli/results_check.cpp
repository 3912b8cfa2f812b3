#include "results_check.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "child.h"
#include "files.h"

namespace {

bool isOctal(char c) {
  return c >= '0' && c <= '7';
}

// Undoes the escapes with which GNU tar and bsdtar alike list member names:
// \\, \a \b \f \n \r \t \v, and \ooo for any other byte. Nothing for an
// escape of any other form.
std::optional<std::string> unescapeListedName(const std::string& line) {
  static const std::string kLetters = "abfnrtv";
  static const std::string kBytes = "\a\b\f\n\r\t\v";
  std::string name;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\') {
      name += line[i];
    } else if (i + 1 < line.size() && line[i + 1] == '\\') {
      name += line[++i];
    } else if (i + 1 < line.size() && kLetters.find(line[i + 1]) != std::string::npos) {
      name += kBytes[kLetters.find(line[++i])];
    } else if (i + 3 < line.size() && line[i + 1] <= '3' && isOctal(line[i + 1]) &&
               isOctal(line[i + 2]) && isOctal(line[i + 3])) {
      name += static_cast<char>((line[i + 1] - '0') * 64 + (line[i + 2] - '0') * 8 +
                                (line[i + 3] - '0'));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return name;
}

// Why the member that tar lists as line could be written outside localTarget;
// empty when it cannot. folders holds the member folders already found not to
// be links there.
std::string unsafeMember(const std::string& line, const std::string& localTarget,
                         std::set<std::string>& folders) {
  std::string shown = line.substr(0, 200);
  std::optional<std::string> name = unescapeListedName(line);
  if (!name) return "a member name that cannot be read: " + shown;
  if (!name->empty() && (name->front() == '/' || pathRootLength(*name) > 0)) {
    return "a member with an absolute name: " + shown;
  }
  // Where the platform's separator is another, the unpacking tar takes it as one too.
  const std::string separators = std::string("/") + pathSeparator();
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= name->size();) {
    std::size_t end = std::min(name->find_first_of(separators, start), name->size());
    std::string part = name->substr(start, end - start);
    if (part == "..") return "a member name holding \"..\": " + shown;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  // The last component is replaced, never followed; a folder on the way that
  // is a link would be followed.
  std::string folder;
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    folder += (k == 0 ? "" : "/") + parts[k];
    if (!folders.insert(folder).second) continue;
    Result<FileInfo> info = fileStatus(joinPath(localTarget, folder), false);
    if (info && info->kind == EntryKind::Symlink) {
      return "a member below a link already there: " + shown;
    }
  }
  return "";
}

}  // namespace

Status checkResults(const std::string& path, const std::string& localTarget) {
  Result<Pipe> listing = makePipe();
  if (!listing) return fail(listing.error());
  Child child = Child::spawn({"tar", "-tzf", path},
                             {Wire::Null, Wire::File, Wire::Null, kNoFile, listing->write.get()});
  listing->write.reset();
  std::set<std::string> folders;
  std::string unsafe, line;
  char buf[65536];
  for (std::int64_t n; unsafe.empty() && (n = readSome(listing->read.get(), buf, sizeof buf)) > 0;) {
    for (std::int64_t i = 0; i < n && unsafe.empty(); ++i) {
      if (buf[i] == '\r') {
        // The end of a line as a Windows tar lists it.
      } else if (buf[i] != '\n') {
        line += buf[i];
      } else {
        unsafe = unsafeMember(line, localTarget, folders);
        line.clear();
      }
    }
  }
  if (!unsafe.empty()) child.stop(true);
  ExitStatus listed = child.wait();
  if (unsafe.empty() && !line.empty()) unsafe = unsafeMember(line, localTarget, folders);
  // A tar that cannot start cannot unpack either; that is reported there.
  if (unsafe.empty() && listed.started && listed.code != 0) {
    unsafe = "tar cannot list them (status " + std::to_string(listed.code) + ")";
  }
  if (!unsafe.empty()) return fail(unsafe);
  return {};
}

