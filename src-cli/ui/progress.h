// The numbered step indicator and the banners around the remote program's
// output. On a terminal a running step redraws its line every 100 ms with a
// spinner glyph and the elapsed time; finishing it replaces the line with a
// completion line. The texts are made ANSI-coloured UTF-8; a Display says
// how much of that its destination gets, and each is handed to an Output in
// one write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/console.h"
#include "os/transfer_meter.h"

namespace korvane {

// A point on a monotonic clock, as the time since that clock's own origin.
using ClockTime = std::chrono::nanoseconds;

// A periodic tick together with the stop signal that ends it.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick falls due or the ticker is stopped, whichever
  // comes first; true for a tick, false once stopped. A tick that fell due while
  // the caller was busy is delivered at once; ticks missed beyond that one are
  // dropped, so a caller that was held up never sees a burst.
  virtual bool next() = 0;
  // Fires the stop signal: ends the current and every later next(). Any thread
  // may call it, any number of times.
  virtual void stop() = 0;
};

// A monotonic clock and the periodic ticks measured on it; injectable so that
// tests decide when time passes.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current time; never goes backwards.
  virtual ClockTime now() = 0;
  // A ticker whose ticks fall due at start + period, start + 2 * period, and so
  // on. The clock must outlive it.
  virtual std::unique_ptr<Ticker> startTicker(ClockTime start, ClockTime period) = 0;
};

// The system's monotonic clock (std::chrono::steady_clock); its tickers wait on
// a condition variable.
Clock& steadyClock();

// A clock whose time moves only when advance() is called, for tests that check
// exact frames. It must outlive every ticker it starts.
class FakeClock : public Clock {
 public:
  ClockTime now() override;
  std::unique_ptr<Ticker> startTicker(ClockTime start, ClockTime period) override;
  // Moves time forward by the given amount, then returns once every ticker has
  // been stopped or has its owner back in next() waiting for a tick that is not
  // yet due: every tick due by the new time has been handled in full. False when
  // that did not happen within five seconds of real time (an owner that never
  // calls next()).
  bool advance(ClockTime by);

 private:
  class FakeTicker;
  // All tickers stopped or waiting for a tick later than now_; mu_ held.
  bool settled() const;

  std::mutex mu_;
  std::condition_variable cv_;
  ClockTime now_{};
  std::vector<FakeTicker*> tickers_;
};

// The six steps of a run, numbered as the step lines show them ("[3/6]").
enum class Step {
  Authenticating = 1,
  SyncingContext = 2,
  Uploading = 3,
  Executing = 4,
  SyncingResults = 5,
  Finalizing = 6,
};

// The step's number, 1 to 6.
constexpr int stepNumber(Step step) {
  return static_cast<int>(step);
}

// Text in red, then the default colour again: a line that reports a failure
// outside a step's own line.
std::string redText(const std::string& text);

// The escape that puts the console's colours back to the default.
std::string resetColour();

// Where korvane's own lines go and how they are drawn there.
struct Display {
  Output* lines = &consoleOutput();     // step lines, banners and notes
  Output* failures = &consoleOutput();  // failure lines and the notes in red
  // Running frames redrawn in place, each cut to the width of lines's
  // terminal, and every line starting by erasing its own; otherwise no frames,
  // no line erasing and no carriage returns: one line per finished step.
  bool animate = true;
  bool colour = true;  // ANSI colours
};

// The text (one of this unit's) as display draws it: without its colour
// escapes when it has no colour, without line erasing and carriage returns
// when it does not animate.
std::string styled(std::string_view text, const Display& display);

// A frame cut to what fits in columns - 1 columns of a terminal, so that it
// never wraps (escape sequences take no columns, every other character one);
// unchanged for columns 0, an unknown width.
std::string cutToColumns(std::string_view frame, int columns);

// The running line of a step, without a line end: erase the line, return to
// its start, then " [step/6]" in dim blue, two spaces (the second in cyan) and,
// in cyan, "label... 0.1s " and the spinner glyph at (counter modulo 10). The
// elapsed seconds are printed with one decimal. The line leaves cyan set.
std::string frameText(Step step, const std::string& label, double elapsedSeconds,
                      std::uint64_t counter);

// What a transfer's frame shows after the spinner glyph: " 12.3 MB · 2.1 MB/s",
// then " · 41%" when a share is known. Sizes and rates are in decimal units (B,
// kB, MB, GB, TB), below 1000 B as whole bytes and above with one decimal.
std::string transferText(std::uint64_t moved, double bytesPerSecond, std::optional<int> percent);

// What the live syncs have brought, for the status line: "synced 3 files,
// 1.2 MB" (one file: "synced 1 file, 800 B"), sizes as transferText's.
std::string syncedText(std::uint64_t files, std::uint64_t bytes);

// The completion line of a step: " [step/6] " in blue, the message in green,
// then " (0.3s)" in the default colour and a line end.
std::string completionText(Step step, const std::string& message, double elapsedSeconds);

// The failure line of a step: the completion line's layout with the message in
// red ("\x1b[31m") instead of green.
std::string failureText(Step step, const std::string& message, double elapsedSeconds);

// Step 1's completion message: "Connected (Balance: €12.40)", two decimals.
std::string connectedMessage(double balance);

// The blue line before the remote program's output: twenty U+2501, " GPU OUTPUT ",
// twenty more, and a line end.
std::string openingBanner();

// The blue line after it: fifty-two U+2501, as wide as the opening one, and a line end.
std::string closingBanner();

// The closing line of a whole run: " Total time: 12.3s", then
// " · Balance: €12.40" when the balance is known, in blue, and a line end.
std::string closingText(double seconds, std::optional<double> balance);

// The indicator of one running step. Created running: its animation task prints
// the first frame one tick (100 ms) after start and another every tick after,
// until the first finish() or fail(). Destroying an indicator that is still
// running stops its task without printing anything. On an Output that takes
// no escapes it prints " [step/6] label...", a line end, at once instead,
// and no frames; the completion line follows as a line of its own.
//
// A step that moves bytes gives it the TransferMeter they are counted in; each
// frame then carries transferText after the glyph: the bytes moved so far,
// the rate over the last two seconds (since the start
// during the first two), and the share done of total once total is known,
// rounded down and never above 100.
class Progress {
 public:
  // Records the start time first, then starts the animation task when the
  // display animates; prints nothing. The meter, when given, and the
  // display's outputs must outlive the indicator.
  Progress(Step step, std::string label, const Display& display, Clock& clock,
           const TransferMeter* meter = nullptr);
  // The same on a terminal's display that writes everything to out.
  Progress(Step step, std::string label, Output& out, Clock& clock,
           const TransferMeter* meter = nullptr);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  // The first call of finish() or fail() on an indicator stops its animation
  // task, waits for it to end, and prints the completion (finish) or failure
  // (fail) line with the elapsed time; every later call, from any thread, does
  // nothing.
  void finish(const std::string& message);
  void fail(const std::string& message);

  // Steps aside for output that is not korvane's: stops the animation and,
  // when the display animates, draws the running line once more and ends it
  // in the terminal's own colours, so that the other output starts on a clean
  // line of its own. finish() and fail() print their line as before.
  void standAside();

 private:
  void animate();
  // The frame for the given tick at now, cut to the terminal's width.
  std::string frameAt(ClockTime now, std::uint64_t counter);
  // The transfer text of the frame at now.
  std::string transferNow(ClockTime now);
  void complete(const std::string& message,
                std::string (*lineText)(Step, const std::string&, double));
  double elapsedSeconds();
  double secondsSince(ClockTime now) const;

  // Declared first so that the start time is taken before anything else is set up.
  const ClockTime start_;
  const Step step_;
  const std::string label_;
  const Display display_;
  Clock& clock_;
  const TransferMeter* const meter_;
  // The animation task's only: the bytes moved as recent frames found them.
  struct Sample {
    ClockTime at;
    std::uint64_t moved;
  };
  std::deque<Sample> samples_;
  const std::unique_ptr<Ticker> ticker_;  // the periodic tick and the stop signal
  std::once_flag once_;
  std::thread task_;
};

// A running indicator for a step, on the given output and clock; by default the
// console and the system's monotonic clock.
Progress newProgress(Step step, const std::string& label, Output& out = consoleOutput(),
                     Clock& clock = steadyClock());

// The same for a step whose bytes are counted in meter.
Progress newProgress(Step step, const std::string& label, const TransferMeter& meter,
                     Output& out = consoleOutput(), Clock& clock = steadyClock());

// The same two on a display.
Progress newProgress(Step step, const std::string& label, const Display& display, Clock& clock);
Progress newProgress(Step step, const std::string& label, const TransferMeter& meter,
                     const Display& display, Clock& clock);

}  // namespace korvane
