#include "os/wide_win32.h"

#include <windows.h>

#include <cwctype>

#include "base/text.h"
#include "os/files.h"

namespace korvane {

std::wstring toWide(std::string_view utf8) {
  if (utf8.empty()) return {};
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

bool isDeviceName(std::wstring_view name) {
  std::wstring stem(name.substr(0, name.find(L'.')));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  for (wchar_t& c : stem) c = static_cast<wchar_t>(std::towupper(c));
  if (stem == L"CON" || stem == L"PRN" || stem == L"AUX" || stem == L"NUL" || stem == L"CONIN$" ||
      stem == L"CONOUT$")
    return true;
  if (stem.size() != 4 || !(stem.starts_with(L"COM") || stem.starts_with(L"LPT"))) return false;
  wchar_t digit = stem[3];
  return (digit >= L'0' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' ||
         digit == L'\u00b3';
}

namespace {

bool isSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// Whether Win32's rewriting of a path would change what it names: a name
// ending in a dot or a space (which Win32 drops), a device name, or a path
// too long for the classic limit. 248 leaves room for the 12 characters that
// an 8.3 name needs below a folder.
constexpr size_t kClassicLimit = 248;

bool needsVerbatim(std::wstring_view path) {
  if (path.size() >= kClassicLimit) return true;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = at;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    std::wstring_view name = path.substr(at, end - at);
    if (name != L"." && name != L".." && !name.empty() &&
        (name.back() == L'.' || name.back() == L' ' || isDeviceName(name)))
      return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::wstring widePath(const std::string& path) {
  std::wstring w = toWide(path);
  if (w.starts_with(L"\\\\?\\")) return w;
  // A relative path is as long as Win32 makes it: the current folder's name
  // before it.
  std::wstring absolute = toWide(absolutePath(path));
  if (!needsVerbatim(w) && absolute.size() < kClassicLimit) return w;
  // The prefix turns off all rewriting: the path goes absolute and cleaned,
  // with "\\" between its names.
  w = std::move(absolute);
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  if (w.size() >= 3 && std::iswalpha(w[0]) && w[1] == L':' && w[2] == L'\\') return L"\\\\?\\" + w;
  if (w.starts_with(L"\\\\") && !w.starts_with(L"\\\\.\\")) return L"\\\\?\\UNC\\" + w.substr(2);
  return w;
}

std::string win32ErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0) {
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
  if (out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z'))
    out[0] = asciiLower(out[0]);
  return out;
}

}  // namespace korvane
