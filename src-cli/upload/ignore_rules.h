// The ignore file of a project folder (".korvaneignore"): patterns, in the
// syntax of git's ignore files, naming what the upload leaves out.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "os/files.h"

namespace korvane {

// The ignore file's name, in the folder that is uploaded.
inline constexpr const char* kIgnoreFileName = ".korvaneignore";

// A glob taken apart once, to be matched against many paths.
struct GlobPieces;

// One line of an ignore file that is a pattern.
struct IgnoreRule {
  std::string glob;  // without its "!", leading "/" and trailing "/"
  // The glob taken apart; none when it cannot match anything.
  std::shared_ptr<const GlobPieces> pieces;
  bool negated = false;     // "!": takes back what earlier rules left out
  bool folderOnly = false;  // a trailing "/": matches folders only
  bool anchored = false;    // held a "/" before its end: matched against the
                            // whole relative path, else against the last name
};

using IgnoreRules = std::vector<IgnoreRule>;

// The rules of an ignore file's bytes, line by line (line feed, or carriage
// return and line feed), as git reads them: a UTF-8 byte-order mark at the
// start is skipped, and a file that starts with a UTF-16 mark (little- or
// big-endian) is decoded to UTF-8 first; blank lines and lines starting with "#" are skipped;
// "\#" and "\!" begin a pattern with that character; trailing spaces are cut
// unless escaped with "\"; a leading "!" negates, a trailing "/" means folders
// only, a "/" elsewhere anchors the pattern to the ignore file's folder (a
// leading one is dropped). Never fails: a glob that cannot be matched (an
// unclosed "[", a trailing lone "\") is kept and matches nothing, as git does.
IgnoreRules parseIgnoreRules(std::string_view bytes);

// Whether the glob matches the whole text, as git's ignore files match: "*"
// and "?" match any run of characters and any one character except "/";
// "[...]" a byte from a set with ranges (by unsigned byte value), "[:alpha:]"-style classes and
// "!" or "^" negation, never "/"; "\" makes the next character literal; "**"
// as a whole path component matches any number of components ("**/x", "a/**",
// "a/**/b" also matching "a/b"); elsewhere "**" is a "*".
bool globMatches(std::string_view glob, std::string_view text);

// Whether the rules leave out the entry at path, relative to the ignore
// file's folder with "/" between components; the last rule that matches
// decides. Only the entry itself is tested, not the folders above it: the walk
// never enters a folder that is left out, which is also why a "!" cannot take
// back a file inside one.
bool isIgnored(const IgnoreRules& rules, std::string_view path, bool isFolder);

// The rules of the ignore file in folder; none when there is no such file. An
// ignore file that exists but cannot be read is an error: uploading what the
// user meant to leave out (a dataset, say) is worse than not uploading.
Result<IgnoreRules> readIgnoreFile(const std::string& folder);

// The rules for the upload of target (its status with links followed): its
// ignore file's for a folder; none for a single file, which is sent because
// the user named it.
Result<IgnoreRules> uploadIgnoreRules(const FileInfo& target, const std::string& absolutePath);

}  // namespace korvane
