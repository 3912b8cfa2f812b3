// The C runtime's argv and getenv hold the ANSI code page's text, in which
// most names cannot be written (UTF-8 only on systems that honour the code
// page manifest); the UTF-16 originals are read instead. The arguments come
// from the C runtime's own wide split of the command line, not from shell32:
// a program that loads shell32 (and with it user32) gets the console's
// log-off and shut-down events as window messages instead of control events.
#include <windows.h>

#include "os/environment.h"
#include "os/wide_win32.h"

extern "C" {
struct korvane_startupinfo {
  int newmode;
};
// msvcrt's own: the command line split as wmain would get it.
int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expandWildcards,
                   korvane_startupinfo* startup);
}

namespace korvane {

std::string environmentValue(const char* name) {
  std::wstring wname = toWide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return fromWide(value);
}

std::vector<std::string> programArguments(int, char**) {
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  korvane_startupinfo startup{0};
  std::vector<std::string> args;
  if (__wgetmainargs(&count, &wide, &environment, 0, &startup) < 0 || !wide) return args;
  for (int i = 0; i < count; ++i) args.push_back(fromWide(wide[i]));
  return args;
}

}  // namespace korvane
