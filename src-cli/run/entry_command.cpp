#include "run/entry_command.h"

#include <string_view>

#include "base/text.h"
#include "os/files.h"

namespace korvane {

namespace {

std::string folderCommand(const std::string& folder, const std::string& extraArgs) {
  // Links are followed, so a link to nothing counts as absent; any kind of
  // entry that exists counts, a folder included.
  auto present = [&](const char* name) { return fileStatus(joinPath(folder, name), true).ok(); };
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
  if (name.ends_with(".py")) return "python3 -u " + word + " " + extraArgs;
  if (name.ends_with(".ipynb")) {
    std::string script = name.substr(0, name.size() - std::string_view(".ipynb").size()) + ".py";
    return "jupyter nbconvert --to script " + word + " && python3 -u " + shellQuote(script) + " " +
           extraArgs;
  }
  if (name.ends_with(".cu")) return "nvcc " + word + " -o temp_gpu && ./temp_gpu " + extraArgs;
  if (name.ends_with(".cpp")) return "g++ " + word + " -o temp_cpp && ./temp_cpp " + extraArgs;
  if (name.ends_with(".sh")) return "bash " + word + " " + extraArgs;
  return shellQuote("./" + name) + " " + extraArgs;
}

}  // namespace

std::string entryCommand(const std::string& absolutePath, bool isFolder,
                         const std::string& extraArgs) {
  if (isFolder) return folderCommand(absolutePath, extraArgs);
  return fileCommand(baseName(absolutePath), extraArgs);
}

}  // namespace korvane
