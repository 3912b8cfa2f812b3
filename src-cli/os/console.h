// Where the program's user-facing text goes. Everything the program shows is
// handed to an Output, one whole line or frame per call, so that texts written
// by different tasks never mix within one call.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace korvane {

class Output {
 public:
  virtual ~Output() = default;
  // Hands the text to the destination in one piece.
  virtual void write(std::string_view text) = 0;
  // Whether the destination is a terminal (on Windows a console); none by
  // default.
  virtual bool terminal() const { return false; }
  // The terminal's width in columns as it is now, read anew on each call; 0
  // when it is unknown or the destination is no terminal.
  virtual int columns() const { return 0; }
  // Whether the destination shows escape sequences (colours, erasing a line)
  // as such. False for a Windows console that cannot be switched to take
  // them: write() then leaves them out, and the step lines come as plain
  // lines, without frames.
  virtual bool takesEscapes() { return true; }
};

// The text without its escape sequences (ESC, "[", parameters, one final
// letter), as a destination that cannot show them takes it.
std::string withoutEscapes(std::string_view text);

// The program's standard output: UTF-8 bytes, written whole per call. On
// Windows the first call takes the console's mode, which the program changes
// to show the escape sequences as colours; the mode is put back when the
// program ends normally, and by restoreConsole. A console that refuses the
// change (one older than Windows 10) gets the text without the escapes, and
// takesEscapes() is false. consoleErrors() does the same for standard error.
Output& consoleOutput();

// The program's standard error, written the same way: for the remote
// program's own errors.
Output& consoleErrors();

// Puts the console's mode back as the first consoleOutput() and
// consoleErrors() calls found it, for a program that ends without running its
// exit handlers. Nothing on POSIX.
void restoreConsole();

// Drops everything written.
Output& discardOutput();

// Collects everything written, for tests and for texts built in several steps;
// it passes for a terminal of the given width when told to.
class StringOutput : public Output {
 public:
  explicit StringOutput(bool terminal = false, int columns = 0)
      : terminal_(terminal), columns_(columns) {}
  void write(std::string_view text) override;
  bool terminal() const override { return terminal_; }
  int columns() const override { return columns_; }
  std::string text() const;

 private:
  const bool terminal_;
  const int columns_;
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace korvane
