// The sign of life under a followed run's output on a terminal: once the run
// has said nothing for 10 s, one dim line at the bottom, "running 2m10s, no
// output for 40s", redrawn each second and erased before anything else
// reaches the terminal, so that no output ever lands on it. It is drawn only
// where the cursor is at the start of a line: a line the program left
// unfinished (a progress bar redrawn with "\r") is never touched.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "os/console.h"
#include "ui/progress.h"

namespace korvane {

// How long the run may say nothing before the status line shows.
inline constexpr std::chrono::seconds kQuietBeforeStatus{10};

// A span of time as the status line shows it: "40s", "2m10s", "1h02m05s";
// whole seconds, rounded down.
std::string spanText(ClockTime span);

// The status line of one followed run. Its task, a thread of its own started
// by the constructor and joined by end() or the destructor, looks once a
// second (on the clock's ticks) whether the line is due. Every text that
// reaches the terminal while the run is followed goes through this object,
// which erases the line first: the program's output and errors (output(),
// errors()) and korvane's own lines (say()).
class StatusLine {
 public:
  // Draws on display.lines, cut to its width and styled for it, but only when
  // the display animates (a terminal that takes escapes): otherwise it never
  // draws and starts no task, and only passes the texts on. The program's
  // output goes on to out and its errors to errors; both, the display's
  // outputs and the clock must outlive it.
  StatusLine(const Display& display, Clock& clock, Output& out, Output& errors);
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;
  ~StatusLine();

  // The program's standard output and errors through the line: each write
  // erases it first and counts as output. Errors move the cursor only when
  // errors is a terminal; only then do they decide whether the cursor is at
  // the start of a line.
  Output& output() { return out_; }
  Output& errors() { return errors_; }

  // One of korvane's own texts, written to to after the line is erased; it
  // does not count as the run's output.
  void say(Output& to, std::string_view text);

  // The run has been running since since (on the clock): from now on the
  // line may show, after kQuietBeforeStatus without output.
  void begin(ClockTime since);

  // A short text shown after the sign of life, " · " between, whenever the
  // line is up, from its next drawing on; empty for none. Any thread.
  void setNote(std::string note);

  // Erases the line if it is up, and it never shows again; stops and joins
  // the task. Later calls do nothing.
  void end();

 private:
  // One of the program's streams as it passes through the line.
  class Stream : public Output {
   public:
    Stream(StatusLine& line, Output& to) : line_(line), to_(to) {}
    void write(std::string_view text) override { line_.pass(to_, text, true); }
    bool terminal() const override { return to_.terminal(); }
    int columns() const override { return to_.columns(); }
    bool takesEscapes() override { return to_.takesEscapes(); }

   private:
    StatusLine& line_;
    Output& to_;
  };

  // Erases the line, then writes text to to; output: it is the run's own.
  void pass(Output& to, std::string_view text, bool output);
  void run();
  // mu_ held for both.
  void eraseLocked();
  void drawLocked(ClockTime now);

  const Display display_;
  Clock& clock_;
  Stream out_;
  Stream errors_;
  std::mutex mu_;
  bool begun_ = false;
  bool ended_ = false;
  bool up_ = false;         // the line is on the terminal
  bool lineStart_ = true;   // the cursor is at the start of a line
  ClockTime since_{};       // the run's start
  ClockTime lastOutput_{};  // the last output's time, or begin()'s
  std::string note_;
  std::unique_ptr<Ticker> ticker_;
  std::once_flag joined_;
  std::thread task_;
};

}  // namespace korvane
