// UTF-16 to UTF-8 for the small Windows programs of the tests
// (probe_child_win32.cpp, ssh_relay_win32.cpp), which link nothing of korvane.
#pragma once

#include <windows.h>

#include <string>

inline std::string utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}
