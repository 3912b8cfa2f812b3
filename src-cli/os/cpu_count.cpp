/*
 * Turns control-group texts into CPU limits without reading any file: a quota and a period become
 * CPUs as quota over period, and the cgroup and mountinfo texts become the folders that hold those
 * files. cpuLimitFolders finds the process's group in the unified hierarchy and in the one with
 * the cpu controller, then uses the first mount of each kind to list that group and the groups
 * above it up to the mount point.
 */
#include "os/cpu_count.h"

#include <charconv>
#include <limits>

namespace korvane {

namespace {

// Strips surrounding blanks and line ends, so the files' trailing newline does not spoil parsing;
// text of blanks alone gives empty text.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A whole decimal number that fills the text; nothing else.
bool parseWhole(std::string_view text, long long& value) {
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  // at == end rejects trailing text such as "100us", and from_chars takes no leading '+' or blank.
  return error == std::errc() && at == end && !text.empty();
}

Result<double> quotaOverPeriod(long long quota, long long period) {
  // Zero or negative input is an error rather than a zero or infinite count; a quota of 50000 over
  // a period of 100000 gives 0.5.
  if (quota <= 0 || period <= 0) return fail("quota and period must be positive");
  return static_cast<double>(quota) / static_cast<double>(period);
}

std::vector<std::string_view> fields(std::string_view line, char separator) {
  std::vector<std::string_view> out;
  // Splits at every separator and keeps empty fields: "a,,b" gives three fields, and empty text
  // gives one empty field.
  for (std::size_t at = 0;;) {
    std::size_t next = line.find(separator, at);
    out.push_back(line.substr(at, next == std::string_view::npos ? line.npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

bool listsController(std::string_view list, std::string_view controller) {
  for (std::string_view item : fields(list, ',')) {
    if (item == controller) return true;
  }
  return false;
}

// The group folder and the ones above it up to the mount point: group is the
// process's path in the hierarchy, root the part of the hierarchy that the
// mount shows; nothing when the group lies outside it.
void addFolders(std::vector<CpuLimitFolder>& out, std::string_view mountPoint,
                std::string_view root, std::string_view group, bool unified) {
  // With root "/" the mount shows the whole hierarchy and the group is used whole; otherwise root
  // must be a prefix ending at a component, so "/a" matches "/a/b" but not "/ab".
  if (root != "/") {
    bool inside =
        group.starts_with(root) && (group.size() == root.size() || group[root.size()] == '/');
    if (!inside) return;
    group.remove_prefix(root.size());
  }
  std::string path = std::string(mountPoint) + std::string(group);
  while (path.size() > mountPoint.size() && path.back() == '/') path.pop_back();
  for (;;) {
    out.push_back({path, unified});
    // Stops once the mount point itself is added: mount "/sys/fs/cgroup" with group "/a/b" adds
    // .../a/b, then .../a, then /sys/fs/cgroup.
    if (path.size() <= mountPoint.size()) return;
    path.erase(path.rfind('/'));
  }
}

}  // namespace

Result<double> cpusFromCpuMax(std::string_view text) {
  std::vector<std::string_view> parts = fields(trimmed(text), ' ');
  long long quota = 0, period = 0;
  if (parts.size() != 2 || !parseWhole(parts[1], period)) {
    return fail("cpu.max is not \"<quota> <period>\": " + std::string(text));
  }
  if (parts[0] == "max") {
    if (period <= 0) return fail("cpu.max has a period that is not positive");
    return std::numeric_limits<double>::infinity();
  }
  if (!parseWhole(parts[0], quota)) {
    return fail("cpu.max is not \"<quota> <period>\": " + std::string(text));
  }
  return quotaOverPeriod(quota, period);
}

Result<double> cpusFromCfsQuota(std::string_view quotaText, std::string_view periodText) {
  long long quota = 0, period = 0;
  if (!parseWhole(trimmed(quotaText), quota) || !parseWhole(trimmed(periodText), period)) {
    return fail("cpu.cfs_quota_us or cpu.cfs_period_us is not a number");
  }
  if (quota == -1 && period > 0) return std::numeric_limits<double>::infinity();
  return quotaOverPeriod(quota, period);
}

std::vector<CpuLimitFolder> cpuLimitFolders(std::string_view cgroups, std::string_view mountinfo) {
  // "<id>:<controllers>:<path>"; the unified hierarchy has id 0 and no controllers.
  std::string_view unifiedGroup, cpuGroup;
  bool haveUnified = false, haveCpu = false;
  for (std::string_view line : fields(cgroups, '\n')) {
    std::size_t first = line.find(':');
    std::size_t second = first == line.npos ? line.npos : line.find(':', first + 1);
    if (second == line.npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view group = line.substr(second + 1);
    // Id 0 with an empty controller list marks the unified line; any other line that names cpu in
    // its comma list marks the older hierarchy, and a later line of either kind replaces an
    // earlier one.
    if (line.substr(0, first) == "0" && controllers.empty()) {
      unifiedGroup = group;
      haveUnified = true;
    } else if (listsController(controllers, "cpu")) {
      cpuGroup = group;
      haveCpu = true;
    }
  }
  // "<id> <parent> <device> <root> <mount point> <options> [<tags>...] - <type>
  // <source> <super options>"
  std::vector<CpuLimitFolder> out;
  bool unifiedDone = false, cpuDone = false;
  for (std::string_view line : fields(mountinfo, '\n')) {
    std::vector<std::string_view> parts = fields(line, ' ');
    std::size_t dash = 6;
    while (dash < parts.size() && parts[dash] != "-") ++dash;
    // Optional tags run from field 6 up to "-"; a line too short to hold the type, source and
    // super options after it is skipped.
    if (dash + 3 >= parts.size()) continue;
    std::string_view root = parts[3], mountPoint = parts[4], type = parts[dash + 1];
    if (type == "cgroup2" && haveUnified && !unifiedDone) {
      addFolders(out, mountPoint, root, unifiedGroup, true);
      unifiedDone = true;
    } else if (type == "cgroup" && haveCpu && !cpuDone && listsController(parts[dash + 3], "cpu")) {
      addFolders(out, mountPoint, root, cpuGroup, false);
      cpuDone = true;
    }
  }
  return out;
}

}  // namespace korvane
