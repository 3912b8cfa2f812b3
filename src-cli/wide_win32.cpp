#include "wide_win32.h"

#include <windows.h>

#include <cwctype>

std::wstring toWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // A first call without a buffer returns the count needed, and the second fills exactly that
  // many; the length is passed, so no terminator is added.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string fromWide(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring widePath(const std::string& path) {
  std::wstring w = toWide(path);
  // 248 leaves room for the 12 characters that an 8.3 name needs below a folder.
  if (w.size() < 248 || w.starts_with(L"\\\\?\\")) return w;
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  // A long "C:/a/b…" becomes "\\?\C:\a\b…"; relative paths stay as they are.
  if (w.size() >= 3 && std::iswalpha(w[0]) && w[1] == L':' && w[2] == L'\\') return L"\\\\?\\" + w;
  // "\\server\share\x" becomes "\\?\UNC\server\share\x"; device paths under "\\.\" are left alone.
  if (w.starts_with(L"\\\\") && !w.starts_with(L"\\\\.\\")) return L"\\\\?\\UNC\\" + w.substr(2);
  return w;
}

std::string environmentValue(const char* name) {
  std::wstring wname = toWide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // Zero means the variable is unset or has no value; both give an empty string.
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // The second call's count leaves out the terminator, so the resize drops it.
  value.resize(n);
  return fromWide(value);
}

std::string win32ErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0) {
    // With no English text for the code, the system picks the language.
    n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  }
  std::string out = n ? fromWide(std::wstring_view(text, n)) : std::string();
  LocalFree(text);
  // The system's texts are sentences: "Access is denied.\r\n".
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' '))
    out.pop_back();
  if (out.empty()) return "windows error " + std::to_string(code);
  // The first letter is lowered unless the second is a capital too: "Access is denied" becomes
  // "access is denied", while a leading acronym is kept.
  if (out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z'))
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}
