// Works out the shell command line that runs an uploaded workspace on the GPU
// host, from within the folder the workspace was unpacked into.
#pragma once

#include <string>
#include <vector>

namespace korvane {

// The command line for the file or folder at absolutePath, with the user's
// further arguments after it, each quoted for the shell (shellQuote), so that
// the program gets them exactly as they were typed. A notebook runs as
// notebookCommand does, converted into the folder converted.
// A folder runs the first of main.py, train.py, main.ipynb, train.ipynb and
// run.sh that it holds (an entry of any kind, links followed), the Python ones
// preceded by "pip install -q -r requirements.txt && " when requirements.txt is
// there too; with none of them it runs "ls -R". A single file runs by its
// name's ending (.py, .ipynb, .cu, .cpp, .sh, letter case significant), and as
// "./name" otherwise; its name is shell-quoted where it needs to be. Reads only
// the status of entries in the local file system.
std::string entryCommand(const std::string& absolutePath, bool isFolder,
                         const std::vector<std::string>& args, const std::string& converted);

}  // namespace korvane
