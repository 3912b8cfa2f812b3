/*
 * Lexical path handling: joining, cleaning and splitting work on the text alone, with absolutePath
 * as the only function that asks the system anything, for the current folder. Both '/' and the
 * platform separator count as separators throughout.
 */
#include "files.h"

#include <vector>

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  // No second separator is added when a already ends in one.
  if (a.back() == pathSeparator() || a.back() == '/') return a + b;
  return a + pathSeparator() + b;
}

namespace {

bool isSeparator(char c) { return c == '/' || c == pathSeparator(); }

}  // namespace

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = isSeparator(path[0]);
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." cancels the real component before it; in a relative path leading ones stay, so
      // "../a/../../b" becomes "../../b", while under a root they vanish, so "/../x" becomes "/x".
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
  for (char c : path) {
    if (isSeparator(c)) {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  std::string out = rooted ? std::string(1, pathSeparator()) : std::string();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += pathSeparator();
    out += parts[i];
  }
  // A relative path that cancels out entirely, such as "a/..", gives ".".
  return out.empty() ? "." : out;
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && isSeparator(path[0])) return cleanPath(path);
  // When the current folder cannot be read, joinPath returns path unchanged and the result stays
  // relative.
  return cleanPath(joinPath(currentFolder(), path));
}

std::string baseName(const std::string& path) {
  std::string p = cleanPath(path);
  // For the root "/", the separator is at 0 and the base name comes out "".
  size_t at = p.find_last_of(std::string("/") + pathSeparator());
  if (at == std::string::npos) return p;
  return p.substr(at + 1);
}

std::string parentFolder(const std::string& path) {
  std::string p = cleanPath(path);
  size_t at = p.find_last_of(std::string("/") + pathSeparator());
  if (at == std::string::npos) return ".";
  // The parent of a top-level entry such as "/a" is the root "/".
  if (at == 0) return p.substr(0, 1);
  return p.substr(0, at);
}
