#include "upload/link_target.h"

#include <vector>

#include "base/text.h"
#include "os/files.h"

namespace korvane {

namespace {

bool isSeparator(char c) {
  return c == '/' || c == pathSeparator();
}

// The names of a cleaned path below its first `skip` bytes (its root).
std::vector<std::string> namesOf(const std::string& path, size_t skip) {
  std::vector<std::string> names;
  std::string name;
  for (size_t i = skip; i <= path.size(); ++i) {
    if (i == path.size() || isSeparator(path[i])) {
      if (!name.empty() && name != ".") names.push_back(name);
      name.clear();
    } else {
      name += path[i];
    }
  }
  return names;
}

// Names compare as the local file system compares them: Windows ignores
// letter case (the ASCII letters are enough for drive letters and for the
// paths a user types in another case than the folder's own).
bool sameName(const std::string& a, const std::string& b) {
  return pathSeparator() == '/' ? a == b : equalsIgnoringCase(a, b);
}

// The target at resolved (absolute, cleaned) relative to folder, when both
// lie below root.
Result<std::string> relativeBelow(const std::string& root, const std::string& folder,
                                  const std::string& resolved, const std::string& target) {
  const Error outside = fail("the link points outside the folder: " + target);
  const size_t rootLength = pathRootLength(root);
  if (pathRootLength(resolved) != rootLength ||
      !sameName(resolved.substr(0, rootLength), root.substr(0, rootLength)))
    return outside;
  std::vector<std::string> top = namesOf(root, rootLength);
  std::vector<std::string> to = namesOf(resolved, rootLength);
  std::vector<std::string> from = namesOf(folder, rootLength);
  if (to.size() < top.size()) return outside;
  for (size_t i = 0; i < top.size(); ++i) {
    if (!sameName(to[i], top[i])) return outside;
  }

  size_t common = 0;
  while (common < from.size() && common < to.size() && sameName(from[common], to[common])) ++common;
  std::string out;
  for (size_t i = common; i < from.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < to.size(); ++i) out += (out.empty() ? "" : "/") + to[i];
  return out.empty() ? "." : out;
}

}  // namespace

Result<std::string> portableLinkTarget(const std::string& linkPath, const std::string& memberName,
                                       const std::string& target) {
  if (target.empty()) return fail("the link has no target");
  std::string folder = parentFolder(linkPath);
  std::string root = cleanPath(linkPath);
  for (size_t depth = namesOf(memberName, 0).size(); depth > 0; --depth) root = parentFolder(root);

  const size_t targetRoot = pathRootLength(target);
  if (targetRoot == 0)
    return relativeBelow(root, folder, cleanPath(joinPath(folder, target)), target);
  if (!isSeparator(target[targetRoot - 1]) || (targetRoot == 1 && pathSeparator() == '\\'))
    return fail("the link's target is relative to a drive or root, not to a folder: " + target);
  const std::string resolved = cleanPath(target);
  Result<std::string> relative = relativeBelow(root, folder, resolved, target);
  // A workspace reached through a link (to its folder or to one above it)
  // holds absolute targets that name the folder where it really is.
  if (!relative) {
    Result<std::string> realRoot = resolvedPath(root);
    if (realRoot && *realRoot != root) {
      std::string realFolder = parentFolder(cleanPath(joinPath(*realRoot, memberName)));
      relative = relativeBelow(*realRoot, realFolder, resolved, target);
    }
  }
  return relative;
}

}  // namespace korvane
