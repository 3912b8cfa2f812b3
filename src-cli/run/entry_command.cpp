/*
 * Builds the shell line that runs an uploaded file or folder. entryCommand quotes each extra
 * argument into one tail. It then hands that tail to folderCommand for a folder, or to fileCommand
 * for the file's base name. Both helpers take the first rule that matches, so the order of the
 * checks decides which entry wins when several are present.
 */
#include "run/entry_command.h"

#include "base/text.h"
#include "host/remote_commands.h"
#include "os/files.h"

namespace korvane {

namespace {

std::string folderCommand(const std::string& folder, const std::string& quotedArgs,
                          const std::string& converted) {
  // Links are followed, so a link to nothing counts as absent; any kind of
  // entry that exists counts, a folder included.
  auto present = [&](const char* name) { return fileStatus(joinPath(folder, name), true).ok(); };
  // The pip prefix is added only to the Python and notebook lines; run.sh and ls -R leave it off,
  // so requirements.txt is not installed for them.
  std::string prefix = present("requirements.txt")
                           ? requireTool("pip") + "pip install -q -r requirements.txt && "
                           : "";
  if (present("main.py")) return prefix + "python3 -u main.py" + quotedArgs;
  if (present("train.py")) return prefix + "python3 -u train.py" + quotedArgs;
  if (present("main.ipynb")) return prefix + notebookCommand("main.ipynb", converted, quotedArgs);
  if (present("train.ipynb")) {
    return prefix + notebookCommand("train.ipynb", converted, quotedArgs);
  }
  if (present("run.sh")) return "bash run.sh" + quotedArgs;
  return "ls -R";
}

std::string fileCommand(const std::string& name, const std::string& quotedArgs,
                        const std::string& converted) {
  const std::string word = shellQuote(name);
  if (name.ends_with(".py")) return "python3 -u " + word + quotedArgs;
  if (name.ends_with(".ipynb")) return notebookCommand(name, converted, quotedArgs);
  if (name.ends_with(".cu")) {
    return requireTool("nvcc") + "nvcc " + word + " -o temp_gpu && ./temp_gpu" + quotedArgs;
  }
  if (name.ends_with(".cpp")) {
    return requireTool("g++") + "g++ " + word + " -o temp_cpp && ./temp_cpp" + quotedArgs;
  }
  if (name.ends_with(".sh")) return "bash " + word + quotedArgs;
  // Any other ending, or none, runs the file itself: for data.bin the line is the quoted
  // ./data.bin followed by the argument tail.
  return shellQuote("./" + name) + quotedArgs;
}

}  // namespace

std::string entryCommand(const std::string& absolutePath, bool isFolder,
                         const std::vector<std::string>& args, const std::string& converted) {
  std::string quoted;
  // Each argument brings its own leading space, so an empty args list leaves quoted empty and the
  // command gets no trailing space.
  for (const std::string& arg : args) quoted += " " + shellQuote(arg);
  if (isFolder) return folderCommand(absolutePath, quoted, converted);
  return fileCommand(baseName(absolutePath), quoted, converted);
}

}  // namespace korvane
