// Text at the Win32 boundary, shared by the Windows implementations: the
// program's UTF-8 against the API's UTF-16, paths for the wide file functions,
// and short texts for the API's error codes.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// UTF-8 to UTF-16; a byte that is not valid UTF-8 becomes U+FFFD.
std::wstring toWide(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string fromWide(std::wstring_view utf16);

// A path as the wide file functions take it. A path that Win32's rewriting
// would change, because it is too long for the classic limit of 260
// characters or holds a name ending in a dot or a space or a device name
// (con, aux.h, com1.txt), is made absolute and gets the extended-length prefix
// ("\\?\C:\..." or "\\?\UNC\server\share\..."), with "/" turned into "\";
// any other path goes as it is.
std::wstring widePath(const std::string& path);

// Whether Win32 takes the name (one path component) for a device in every
// folder: CON, PRN, AUX, NUL, COM0-9 and LPT0-9 (the superscript digits too),
// CONIN$ and CONOUT$, in any letter case, alone or before an extension,
// trailing spaces ignored.
bool isDeviceName(std::wstring_view name);

// A short lower-case text for a Win32 error code, such as "access is denied".
std::string win32ErrorText(unsigned long code);

}  // namespace korvane
