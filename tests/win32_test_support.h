// Helpers for the Windows-only tests: the probe child that is built next to
// the test binary, reading what a pipe delivers, and Wine's names for Linux
// paths. Folders and files come from test_support.h.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "child.h"
#include "files.h"
#include "test_support.h"
#include "wide_win32.h"

namespace win32_test {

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

// A pipe for a test; a test failure (and no pipe) when none can be made.
inline Pipe newPipe() {
  Result<Pipe> made = makePipe();
  if (!made) {
    ADD_FAILURE() << "cannot make a pipe: " << made.error();
    return {};
  }
  return std::move(*made);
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
