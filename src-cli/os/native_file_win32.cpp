// windows.h goes first: the other system headers build on it.
#include <windows.h>

#include <algorithm>

#include "os/handle_win32.h"
#include "os/native_file.h"
#include "os/wide_win32.h"

namespace korvane {

bool UniqueFile::reset() {
  if (file_ == kNoFile) return true;
  BOOL ok = CloseHandle(asHandle(file_));
  file_ = kNoFile;
  return ok != 0;
}

Result<Pipe> makePipe() {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  // No security attributes: neither end is inheritable.
  if (!CreatePipe(&r, &w, nullptr, 0)) return fail("cannot create pipe: " + lastErrorText());
  return Pipe{UniqueFile(asFile(r)), UniqueFile(asFile(w))};
}

// A pipe's room is set when it is made.
void widenPipe(NativeFile) {}

std::int64_t readSome(NativeFile file, void* buffer, std::size_t size) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (ReadFile(asHandle(file), buffer, want, &got, nullptr)) return got;
  // A pipe whose writer has gone reads as its end.
  DWORD err = GetLastError();
  return err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF ? 0 : -1;
}

Status writeAll(NativeFile file, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(asHandle(file), p, want, &put, nullptr)) return fail(lastErrorText());
    if (put == 0) return fail("nothing could be written");
    p += put;
    size -= put;
  }
  return {};
}

NativeFile standardOutputFile() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  return h && h != INVALID_HANDLE_VALUE ? asFile(h) : kNoFile;
}

std::string lastErrorText() {
  return win32ErrorText(GetLastError());
}

}  // namespace korvane
