// Works out the shell command line that runs an uploaded workspace on the GPU
// host, from within the folder the workspace was unpacked into.
#pragma once

#include <string>

// The command line for the file or folder at absolutePath, with extraArgs (the
// user's further arguments joined with spaces, placed unquoted) after it.
// A folder runs the first of main.py, train.py, main.ipynb, train.ipynb and
// run.sh that it holds (an entry of any kind, links followed), the Python ones
// preceded by "pip install -q -r requirements.txt && " when requirements.txt is
// there too; with none of them it runs "ls -R". A single file runs by its
// name's ending (.py, .ipynb, .cu, .cpp, .sh, letter case significant), and as
// "./name" otherwise; its name is shell-quoted where it needs to be. Reads only
// the status of entries in the local file system.
std::string entryCommand(const std::string& absolutePath, bool isFolder,
                         const std::string& extraArgs);

// The word as a POSIX shell reads it back unchanged: the word itself when every
// byte is an ASCII letter or digit or one of "._-+/@%=:,", and otherwise the
// word in single quotes with each ' inside written as '\'' (empty text gives '').
std::string shellQuote(const std::string& word);
