/*
 * Watches a program's error text for a shell's "command not found" line and names the missing
 * tool. MissingTool::write passes each chunk on unchanged, builds lines across chunk boundaries
 * and tests each finished line with toolNotFound. A later match replaces an earlier one.
 */
#include "run/missing_tool.h"

#include <array>

namespace korvane {

namespace {

// Longer lines are no shell's word about a command.
constexpr std::size_t kLongestLine = 4096;

}  // namespace

std::optional<std::string> toolNotFound(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  constexpr std::array<std::string_view, 2> kSaid = {": command not found", ": not found"};
  for (std::string_view said : kSaid) {
    if (!line.ends_with(said)) continue;
    // For "sh: 1: nvcc: not found", before is "sh: 1: nvcc"; the last ": " then leaves "nvcc", and
    // a bare "nvcc" with no colon stands whole.
    std::string_view before = line.substr(0, line.size() - said.size());
    std::size_t colon = before.rfind(": ");
    std::string_view tool = colon == std::string_view::npos ? before : before.substr(colon + 2);
    if (tool.empty() || tool.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    return std::string(tool);
  }
  return std::nullopt;
}

std::string missingToolLine(const std::string& tool) {
  return "korvane: the GPU host has no " + tool + ", which this run needs\n";
}

void MissingTool::write(std::string_view text) {
  errors_.write(text);
  for (char c : text) {
    if (c != '\n') {
      // Characters past the cap are dropped, but the line still ends at its line feed.
      if (line_.size() < kLongestLine) line_ += c;
      continue;
    }
    if (std::optional<std::string> tool = toolNotFound(line_)) tool_ = std::move(tool);
    line_.clear();
  }
}

std::optional<std::string> MissingTool::tool() const {
  return tool_;
}

}  // namespace korvane
