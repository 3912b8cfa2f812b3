// The C runtime's argv and getenv hold the ANSI code page's text, in which
// most names cannot be written (UTF-8 only on systems that honour the code
// page manifest); the UTF-16 originals are read instead.
#include <windows.h>

#include <shellapi.h>

#include "os/environment.h"
#include "os/wide_win32.h"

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
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (!wide) return args;
  for (int i = 0; i < count; ++i) args.push_back(fromWide(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace korvane
