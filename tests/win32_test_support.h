// Helpers for the Windows-only tests: scratch folders, files made with given
// attributes, the probe child that is built next to the test binary, and
// reading what a pipe delivers.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "child.h"
#include "files.h"
#include "wide_win32.h"

namespace win32_test {

// Removes a folder with everything in it, read-only files included.
inline void removeTree(const std::string& path) {
  if (auto names = listFolder(path)) {
    for (const auto& name : *names) {
      std::string child = joinPath(path, name);
      auto info = fileStatus(child, false);
      if (info && info->kind == EntryKind::Folder) {
        removeTree(child);
      } else {
        SetFileAttributesW(widePath(child).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(widePath(child).c_str());
      }
    }
  }
  RemoveDirectoryW(widePath(path).c_str());
}

// Creates a folder and the missing folders above it.
inline void makeFolders(const std::string& path) {
  if (fileStatus(path, true)) return;
  std::string parent = parentFolder(path);
  if (parent != path) makeFolders(parent);
  CreateDirectoryW(widePath(path).c_str(), nullptr);
}

// A fresh folder under the temporary folder, removed with its contents.
struct ScratchFolder {
  std::string path;
  explicit ScratchFolder(const std::string& name = "korvane-test") {
    path = joinPath(tempFolder(), name + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                                      std::to_string(GetTickCount64()));
    makeFolders(path);
  }
  ~ScratchFolder() { removeTree(path); }
  std::string operator/(const std::string& relative) const { return joinPath(path, relative); }
};

// Creates the file (and its parent folders) with the content; read-only when asked.
inline void makeFile(const std::string& path, const std::string& content, bool readOnly = false) {
  makeFolders(parentFolder(path));
  HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  std::string error;
  EXPECT_TRUE(writeAll(reinterpret_cast<NativeFile>(h), content.data(), content.size(), error))
      << error;
  CloseHandle(h);
  if (readOnly) SetFileAttributesW(widePath(path).c_str(), FILE_ATTRIBUTE_READONLY);
}

// The folder of the running test binary.
inline std::string binaryFolder() {
  wchar_t buffer[32768];
  DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
  return parentFolder(fromWide(std::wstring_view(buffer, n)));
}

// The probe child built next to the test binary (tests/helpers/probe_child_win32.cpp).
inline std::string probePath() {
  return joinPath(binaryFolder(), "korvane_probe_child.exe");
}

// Everything readable from a native file until its end.
inline std::string readAll(NativeFile file) {
  std::string out;
  char buffer[65536];
  for (std::int64_t n; (n = readSome(file, buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Whether the tests run under Wine rather than on Windows itself.
inline bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The Windows name of a path on the Linux side when running under Wine, which
// shows the Linux root as drive Z:.
inline std::string wineName(const std::string& linuxPath) {
  std::string out = "Z:" + linuxPath;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

}  // namespace win32_test
