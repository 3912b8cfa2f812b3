/*
 * Windows forms of the helpers in test_support.h, listing with the os/files functions and making
 * or deleting with Win32 wide calls; removeTree ignores failures, the others report them.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "os/files.h"
#include "os/wide_win32.h"
#include "test_support.h"

namespace korvane {

// Through the wide functions and widePath, which reach paths beyond the
// classic limit of 260 characters where the standard library's do not.

void makeFolders(const std::string& path) {
  // An existing path ends the recursion, and a root, whose parent is itself, stops the climb; a
  // folder that appears meanwhile counts as made.
  if (fileStatus(path, true)) return;
  std::string parent = parentFolder(path);
  if (parent != path) makeFolders(parent);
  if (!CreateDirectoryW(widePath(path).c_str(), nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    ADD_FAILURE() << "cannot create " << path << ": " << lastErrorText();
  }
}

void removeTree(const std::string& path) {
  if (auto names = listFolder(path)) {
    for (const auto& name : *names) {
      std::string child = joinPath(path, name);
      auto info = fileStatus(child, false);
      if (info && info->kind == EntryKind::Folder) {
        removeTree(child);
      } else {
        // Read-only is cleared first because DeleteFileW refuses read-only files; an entry whose
        // status cannot be read is taken as a file.
        SetFileAttributesW(widePath(child).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(widePath(child).c_str());
      }
    }
  }
  RemoveDirectoryW(widePath(path).c_str());
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  makeFolders(parentFolder(path));
  HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot create " << path << ": " << lastErrorText();
    return;
  }
  UniqueFile file(reinterpret_cast<NativeFile>(h));
  if (Status written = writeAll(file.get(), content.data(), content.size()); !written) {
    ADD_FAILURE() << "cannot write " << path << ": " << written.error();
    return;
  }
  file.reset();
  // The handle is closed before the attribute is set, and only the owner write bit counts: 0644
  // leaves the file writable, 0444 makes it read-only.
  if ((mode & 0200) == 0) SetFileAttributesW(widePath(path).c_str(), FILE_ATTRIBUTE_READONLY);
}

}  // namespace korvane
