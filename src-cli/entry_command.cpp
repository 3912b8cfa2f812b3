/*
 * Builds the shell command that runs a workspace. A folder is probed for known entry files in a
 * fixed order of priority, a single file is chosen by the ending of its name, and shellQuote turns
 * names into single shell words; extraArgs is appended as given, after a space even when it is
 * empty.
 */
#include "entry_command.h"

#include <string_view>

#include "files.h"

namespace {

bool endsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

bool isSafeInShell(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._-+/@%=:,").find(c) != std::string_view::npos;
}

std::string folderCommand(const std::string& folder, const std::string& extraArgs) {
  // Links are followed, so a link to nothing counts as absent; any kind of
  // entry that exists counts, a folder included.
  auto present = [&](const char* name) { return fileStatus(joinPath(folder, name), true).ok(); };
  // The install prefix is added only to the Python entries; run.sh and the "ls -R" fallback never
  // get it.
  std::string prefix = present("requirements.txt") ? "pip install -q -r requirements.txt && " : "";
  if (present("main.py")) return prefix + "python3 -u main.py " + extraArgs;
  if (present("train.py")) return prefix + "python3 -u train.py " + extraArgs;
  if (present("main.ipynb")) {
    return prefix + "jupyter nbconvert --to script main.ipynb && python3 -u main.py " + extraArgs;
  }
  if (present("train.ipynb")) {
    return prefix + "jupyter nbconvert --to script train.ipynb && python3 -u train.py " + extraArgs;
  }
  if (present("run.sh")) return "bash run.sh " + extraArgs;
  return "ls -R";
}

std::string fileCommand(const std::string& name, const std::string& extraArgs) {
  const std::string word = shellQuote(name);
  if (endsWith(name, ".py")) return "python3 -u " + word + " " + extraArgs;
  if (endsWith(name, ".ipynb")) {
    // The name nbconvert writes beside the notebook: "my nb.ipynb" runs as 'my nb.py' after
    // quoting.
    std::string script = name.substr(0, name.size() - std::string_view(".ipynb").size()) + ".py";
    return "jupyter nbconvert --to script " + word + " && python3 -u " + shellQuote(script) + " " +
           extraArgs;
  }
  // Compiled sources become a binary of fixed name in the current folder, then run from there.
  if (endsWith(name, ".cu")) return "nvcc " + word + " -o temp_gpu && ./temp_gpu " + extraArgs;
  if (endsWith(name, ".cpp")) return "g++ " + word + " -o temp_cpp && ./temp_cpp " + extraArgs;
  if (endsWith(name, ".sh")) return "bash " + word + " " + extraArgs;
  // The "./" makes the shell run the file in the current folder rather than search PATH; "a b"
  // becomes './a b'.
  return shellQuote("./" + name) + " " + extraArgs;
}

}  // namespace

std::string entryCommand(const std::string& absolutePath, bool isFolder,
                         const std::string& extraArgs) {
  if (isFolder) return folderCommand(absolutePath, extraArgs);
  // Files are run by base name alone, since the command runs from within the folder the workspace
  // was unpacked into.
  return fileCommand(baseName(absolutePath), extraArgs);
}

std::string shellQuote(const std::string& word) {
  // An empty word is never plain, so it is quoted as ''.
  bool safe = !word.empty();
  for (char c : word) safe = safe && isSafeInShell(c);
  if (safe) return word;
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}
