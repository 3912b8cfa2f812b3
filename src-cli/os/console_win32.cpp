// Standard output on Windows. A console gets the text as UTF-16 through
// WriteConsoleW, so it shows the same characters whatever the console's code
// page; a file or pipe gets the UTF-8 bytes unchanged. The console's
// virtual-terminal processing is switched on before the first write so that
// the escape sequences show as colours in the classic console too, and stays
// on while the program runs, as the ssh children that share the console
// expect anyway; the mode found at the start is put back at the end. A
// console without that mode (before Windows 10) gets the text without its
// escape sequences.
#include <windows.h>

#include "os/console.h"
#include "os/wide_win32.h"

namespace korvane {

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
  explicit StdoutOutput(DWORD which) : which_(which) {
    HANDLE out = GetStdHandle(which_);
    if (out && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &startMode_)) console_ = out;
  }
  ~StdoutOutput() override { restore(); }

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
    if (escapesShown(out, mode)) {
      writeConsole(out, toWide(text));
    } else {
      writeConsole(out, toWide(withoutEscapes(text)));
    }
  }

  // A file or pipe takes the bytes as they are.
  bool takesEscapes() override {
    std::lock_guard<std::mutex> lock(mu_);
    HANDLE out = GetStdHandle(which_);
    DWORD mode = 0;
    if (!out || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return true;
    return escapesShown(out, mode);
  }

  // Switches the console to take escape sequences where it is not yet;
  // false when it cannot be (no such mode before Windows 10). mu_ held.
  bool escapesShown(HANDLE out, DWORD mode) {
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    if (!SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
      return false;
    if (out == console_) changed_ = true;
    return true;
  }

  bool terminal() const override {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which_), &mode) != 0;
  }

  int columns() const override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(which_), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
  }

  void restore() {
    std::lock_guard<std::mutex> lock(mu_);
    if (changed_) SetConsoleMode(console_, startMode_);
    changed_ = false;
  }

 private:
  DWORD which_;
  std::mutex mu_;
  HANDLE console_ = nullptr;  // the console the program started on, if any
  DWORD startMode_ = 0;       // its mode then
  bool changed_ = false;      // whether the program has changed that mode
};

StdoutOutput& standardOutput() {
  static StdoutOutput out(STD_OUTPUT_HANDLE);
  return out;
}

StdoutOutput& standardErrors() {
  static StdoutOutput errors(STD_ERROR_HANDLE);
  return errors;
}

}  // namespace

Output& consoleOutput() {
  return standardOutput();
}

Output& consoleErrors() {
  return standardErrors();
}

void restoreConsole() {
  standardErrors().restore();
  standardOutput().restore();
}

}  // namespace korvane
