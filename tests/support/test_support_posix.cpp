/*
 * POSIX forms of the helpers in test_support.h, on std::filesystem with error codes: failed
 * folders, writes and modes become test failures, while removal ignores every error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace korvane {

void makeFolders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(fsPath(path), error);
  if (error) ADD_FAILURE() << "cannot create " << path << ": " << error.message();
}

void removeTree(const std::string& path) {
  // Tests take permissions away; give them back so that everything goes.
  namespace fs = std::filesystem;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(fsPath(path), ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Bits are added while the iterator stands on a folder, before increment descends into it, so
    // a folder without read or search permission can still be listed; links are skipped because
    // permissions would follow them to their target.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(fsPath(path), ignored);
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  const std::filesystem::path file = fsPath(path);
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) {
      ADD_FAILURE() << "cannot write " << path;
      return;
    }
  }
  std::error_code error;
  // The mode is set only after the stream has closed, so a mode without write bits such as 0444
  // cannot stop the write.
  std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode), error);
  if (error) ADD_FAILURE() << "cannot set the mode of " << path << ": " << error.message();
}

}  // namespace korvane
