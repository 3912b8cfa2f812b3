#include <windows.h>

#include <thread>

#include "test_support.h"

namespace korvane {

// Windows pipes cannot be polled: each output is asked how much it holds, and
// read only then, until something arrives or the wait is over.
bool CapturedRun::pump(std::chrono::milliseconds wait) {
  UniqueFile* files[2] = {&out_, &err_};
  std::string* sinks[2] = {&result_.out, &result_.err};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    bool read = false;
    for (int i = 0; i < 2; ++i) {
      if (!files[i]->valid()) continue;
      DWORD available = 0;
      HANDLE pipe = reinterpret_cast<HANDLE>(files[i]->get());
      if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
        files[i]->reset();  // the writer has gone
        read = true;
        continue;
      }
      if (available == 0) continue;
      char buffer[65536];
      std::int64_t n = readSome(files[i]->get(), buffer, std::min<DWORD>(available, sizeof buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        files[i]->reset();
      }
      read = true;
    }
    if (!out_.valid() && !err_.valid()) return false;
    if (read || std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace korvane
