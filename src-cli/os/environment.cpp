/*
 * Reads a nonnegative whole number of seconds from the environment: "30" gives 30 seconds, while
 * "30s", "-1" or an unset variable give nothing.
 */
#include <cstdlib>

#include "os/environment.h"

namespace korvane {

std::optional<std::chrono::seconds> secondsSetting(const char* name) {
  const std::string text = environmentValue(name);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  long long seconds = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || seconds < 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace korvane
