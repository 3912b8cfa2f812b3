/*
 * Lexical path handling and whole-file reads, built on the platform's pathSeparator,
 * pathRootLength, openForReading and readSome. cleanPath is the core: baseName and parentFolder
 * clean the path first, then cut it at the last separator, never inside the root.
 */
#include "os/files.h"

#include <algorithm>
#include <vector>

namespace korvane {

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  // Either separator ending a counts, so "C:/" joined with "x" gives "C:/x".
  if (a.back() == pathSeparator() || a.back() == '/') return a + b;
  return a + pathSeparator() + b;
}

namespace {

bool isSeparator(char c) {
  return c == '/' || c == pathSeparator();
}

}  // namespace

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const size_t rootLength = pathRootLength(path);
  std::string root = path.substr(0, rootLength);
  for (char& c : root) {
    if (isSeparator(c)) c = pathSeparator();
  }
  bool rooted = !root.empty() && isSeparator(root.back());
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." removes a real part; with none to remove it is kept on a relative path and dropped
      // on a rooted one, so on POSIX "/../a" gives "/a" and "../../a" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    part.clear();
  };
  for (size_t i = rootLength; i < path.size(); ++i) {
    if (isSeparator(path[i])) {
      flush();
    } else {
      part += path[i];
    }
  }
  flush();
  std::string out = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += pathSeparator();
    out += parts[i];
  }
  // Empty only when a relative path cancels out, as "a/.." does.
  return out.empty() ? "." : out;
}

std::string baseName(const std::string& path) {
  std::string p = cleanPath(path);
  size_t at = p.find_last_of(std::string("/") + pathSeparator());
  size_t start = at == std::string::npos ? 0 : at + 1;
  // The max keeps the root out of the name, so "/" gives "".
  return p.substr(std::max(start, pathRootLength(p)));
}

std::string parentFolder(const std::string& path) {
  std::string p = cleanPath(path);
  size_t at = p.find_last_of(std::string("/") + pathSeparator());
  size_t root = pathRootLength(p);
  // No separator past the root: "a" gives "." and "/a" gives "/".
  if (at == std::string::npos || at < root) return root ? p.substr(0, root) : ".";
  return p.substr(0, at);
}

// A folder opens on some systems but then fails to read, as does anything else
// unreadable.
Result<std::string> readWholeFile(const std::string& path, std::size_t limit) {
  Result<UniqueFile> f = openForReading(path);
  if (!f) return fail(f.error());
  std::string out;
  char buf[65536];
  for (;;) {
    std::int64_t n = readSome(f->get(), buf, sizeof buf);
    if (n < 0) return fail(lastErrorText());
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // The limit is checked after each append, so up to one buffer beyond it is read before the
    // call fails.
    if (out.size() > limit) return fail("larger than " + std::to_string(limit) + " bytes");
  }
}

}  // namespace korvane
