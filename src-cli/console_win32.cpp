// Standard output on Windows. A console gets the text as UTF-16 through
// WriteConsoleW, so it shows the same characters whatever the console's code
// page; a file or pipe gets the UTF-8 bytes unchanged. The console's
// virtual-terminal processing is switched on before the first write so that
// the escape sequences show as colours in the classic console too; it is left
// on, as the ssh children that share the console expect anyway.
#include <windows.h>

#include "console.h"
#include "wide_win32.h"

namespace {

// WriteConsoleW takes a bounded amount per call on older systems; pieces are
// cut so that no surrogate pair is split.
constexpr size_t kConsolePiece = 8192;

void writeConsole(HANDLE console, std::wstring_view text) {
  while (!text.empty()) {
    size_t n = std::min(text.size(), kConsolePiece);
    if (n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    DWORD put = 0;
    if (!WriteConsoleW(console, text.data(), static_cast<DWORD>(n), &put, nullptr) || put == 0)
      return;
    text.remove_prefix(put);
  }
}

void writeBytes(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    DWORD put = 0;
    if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) || put == 0)
      return;  // a closed or full destination: nothing sensible left to do
    text.remove_prefix(put);
  }
}

class StdoutOutput : public Output {
 public:
  explicit StdoutOutput(DWORD which) : which_(which) {}
  // The standard handle is looked up on each write: it is whatever the
  // program's standard output is at that moment.
  void write(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    HANDLE out = GetStdHandle(which_);
    if (!out || out == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) {
      writeBytes(out, text);
      return;
    }
    if (!(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
      SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    writeConsole(out, toWide(text));
  }

 private:
  DWORD which_;
  std::mutex mu_;
};

}  // namespace

Output& consoleOutput() {
  static StdoutOutput out(STD_OUTPUT_HANDLE);
  return out;
}

Output& consoleErrors() {
  static StdoutOutput errors(STD_ERROR_HANDLE);
  return errors;
}
