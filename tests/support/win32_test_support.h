// Helpers for the Windows-only tests: the probe child that is built next to
// the test binary, reading what a pipe delivers, and Wine's names for Linux
// paths. Folders and files come from test_support.h.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "os/child.h"
#include "os/environment.h"
#include "os/files.h"
#include "os/wide_win32.h"
#include "sandbox_state.h"
#include "test_support.h"

namespace korvane {

namespace win32_test {

// The folder of the running test binary.
inline std::string binaryFolder() {
  wchar_t buffer[32768];
  DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
  return parentFolder(fromWide(std::wstring_view(buffer, n)));
}

// The probe child built next to the test binary (tests/support/probe_child_win32.cpp).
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

// The sandbox that scripts/test-win.sh started, from its state file (a Linux
// path, as KORVANE_SANDBOX_STATE names it), with its paths as Wine names them.
inline Result<SandboxInfo> sandboxFromState(const std::string& linuxPath) {
  Result<std::string> text = readWholeFile(wineName(linuxPath), 1 << 20);
  if (!text) return fail("cannot read " + linuxPath + ": " + text.error());
  return parseSandboxState(*text, wineName);
}

// A copy of one of the programs whose application manifest does not ask for
// the UTF-8 code page, so that it runs as on a Windows that ignores that
// request: its C runtime then sees arguments and variables in the ANSI code
// page.
inline std::string copyWithoutUtf8Manifest(const std::string& program, const std::string& folder) {
  std::string copy = joinPath(folder, baseName(program));
  EXPECT_TRUE(CopyFileW(widePath(program).c_str(), widePath(copy).c_str(), FALSE)) << copy;
  static const char kPlain[] =
      "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"/>";
  // The manifest is the programs' only resource: all go, this one comes in.
  HANDLE update = BeginUpdateResourceW(widePath(copy).c_str(), TRUE);
  EXPECT_TRUE(update);
  EXPECT_TRUE(UpdateResourceW(update, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1),
                              MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), const_cast<char*>(kPlain),
                              sizeof kPlain - 1));
  EXPECT_TRUE(EndUpdateResourceW(update, FALSE));
  std::string manifest;
  if (HMODULE image = LoadLibraryExW(widePath(copy).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
    if (HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)))
      manifest.assign(static_cast<const char*>(LockResource(LoadResource(image, found))),
                      SizeofResource(image, found));
    FreeLibrary(image);
  }
  EXPECT_EQ(manifest, kPlain) << copy;
  return copy;
}

}  // namespace win32_test

}  // namespace korvane
