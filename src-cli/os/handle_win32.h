// What the Windows files share about handles and process statuses.
#pragma once

#include <windows.h>

#include "os/native_file.h"

namespace korvane {

// A NativeFile is a HANDLE kept in the program's own type; these convert.
inline HANDLE asHandle(NativeFile f) {
  return reinterpret_cast<HANDLE>(f);
}

inline NativeFile asFile(HANDLE h) {
  return reinterpret_cast<NativeFile>(h);
}

// Exit codes given to a process that is stopped or killed: those a POSIX
// parent would see after SIGTERM and SIGKILL, so that callers read the same
// codes on both platforms.
inline constexpr UINT kStoppedCode = 128 + 15;
inline constexpr UINT kKilledCode = 128 + 9;

}  // namespace korvane
