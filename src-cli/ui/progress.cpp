/*
 * Draws the step indicator and the banners, and runs the animation behind a running step. A
 * Progress takes a Ticker from its Clock when it is built; when the display animates, a thread
 * loops on Ticker::next() and writes each frame from frameAt() to the display's lines output. The
 * loop ends when finish(), fail(), standAside() or the destructor stops the ticker and joins the
 * thread. Every text passes through styled(), and frames also pass through cutToColumns().
 * FakeClock's tickers share the clock's mutex and condition variable, so advance() can wait until
 * every owner has handled its ticks.
 */
#include "ui/progress.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

namespace korvane {

namespace {

// The frame period; the first frame falls due one tick after the indicator's start time.
constexpr ClockTime kTick = std::chrono::milliseconds(100);
// The span over which a transfer's rate is measured: long enough to smooth
// the bursts of a pipe, short enough that a stalled connection shows soon.
constexpr ClockTime kRateWindow = std::chrono::seconds(2);

// Ten glyphs of the Unicode Braille block, three UTF-8 bytes each.
constexpr const char* kSpinnerFrames[10] = {
    "\u280B", "\u2819", "\u2839", "\u2838", "\u283C",
    "\u2834", "\u2826", "\u2827", "\u2807", "\u280F",
};

// kEraseLine ends in 'K', so styled() treats it as line control and drops it when the display does
// not animate; the colour escapes below end in 'm' and are dropped when the display has no colour.
constexpr const char* kEraseLine = "\x1b[2K";
constexpr const char* kBlue = "\x1b[34m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";
constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kRed = "\x1b[31m";

template <typename... Args>
std::string formatText(const char* format, Args... args) {
  // A first pass with no buffer measures the text; a negative result (an encoding error) or zero
  // gives the empty text.
  int size = std::snprintf(nullptr, 0, format, args...);
  if (size <= 0) return {};
  std::string text(static_cast<size_t>(size), '\0');
  // The size passed counts the terminating NUL, which lands in the slot std::string keeps past its
  // last character, so the text is written whole and the string keeps the measured size.
  std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

std::string completionLine(Step step, const char* colour, const std::string& message,
                           double elapsedSeconds) {
  // For step 3, "Uploaded" and 0.34 s this gives, after the erase and carriage return, blue "
  // [3/6] ", the message in the given colour, the reset, then " (0.3s)" and a line end.
  return formatText("%s\r%s [%d/6] %s%s%s (%.1fs)\n", kEraseLine, kBlue, stepNumber(step), colour,
                    message.c_str(), kReset, elapsedSeconds);
}

// A run of U+2501 box-drawing heavy horizontals.
std::string heavyRule(int count) {
  std::string rule;
  for (int i = 0; i < count; ++i) rule += "\u2501";
  return rule;
}

// The first tick after the one just delivered at due that still lies ahead of
// now; the ticks in between were missed and are dropped.
ClockTime followingTick(ClockTime due, ClockTime period, ClockTime now) {
  ClockTime next = due + period;
  // With due 100 ms, period 100 ms and now 350 ms: next is 200, then (350 - 200) / 100 + 1 = 2
  // periods are added, giving 400. A now of exactly 400 gives 500, because the result must lie
  // strictly ahead.
  if (next <= now) next += ((now - next) / period + 1) * period;
  return next;
}

std::chrono::steady_clock::time_point steadyPoint(ClockTime t) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(t));
}

ClockTime steadyNow() {
  return std::chrono::duration_cast<ClockTime>(std::chrono::steady_clock::now().time_since_epoch());
}

class SteadyTicker : public Ticker {
 public:
  SteadyTicker(ClockTime start, ClockTime period) : due_(start + period), period_(period) {}

  bool next() override {
    std::unique_lock<std::mutex> lock(mu_);
    // wait_until with a predicate returns the predicate's value: true means stopped, and false
    // means due_ passed without a stop. A due_ already in the past returns at once, which delivers
    // the one late tick.
    if (cv_.wait_until(lock, steadyPoint(due_), [this] { return stopped_; })) return false;
    // The next due time is taken from the real time now, so ticks missed while the owner was busy
    // are skipped rather than delivered in a burst.
    due_ = followingTick(due_, period_, steadyNow());
    return true;
  }

  void stop() override {
    {
      // The flag is set under the mutex so that a waiter cannot check it and go to sleep between
      // the change and the notify.
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  ClockTime due_;
  const ClockTime period_;
  bool stopped_ = false;
};

class SteadyClock : public Clock {
 public:
  ClockTime now() override { return steadyNow(); }
  std::unique_ptr<Ticker> startTicker(ClockTime start, ClockTime period) override {
    return std::make_unique<SteadyTicker>(start, period);
  }
};

}  // namespace

Clock& steadyClock() {
  static SteadyClock clock;
  return clock;
}

// Every field is guarded by the clock's mutex, and the clock's one condition
// variable carries every change: time moved, a ticker stopped, an owner back in
// next(). That lets advance() see exactly when all owners have caught up.
class FakeClock::FakeTicker : public Ticker {
 public:
  FakeTicker(FakeClock& clock, ClockTime start, ClockTime period)
      : clock_(clock), due_(start + period), period_(period) {}

  ~FakeTicker() override {
    // Unregistering under the clock's mutex keeps settled() from reading a destroyed ticker; the
    // notify lets a waiting advance() check again without it.
    std::lock_guard<std::mutex> lock(clock_.mu_);
    std::erase(clock_.tickers_, this);
    clock_.cv_.notify_all();
  }

  bool next() override {
    std::unique_lock<std::mutex> lock(clock_.mu_);
    // Marks the owner as back inside next() and wakes advance(), which may be waiting for exactly
    // this.
    waiting_ = true;
    clock_.cv_.notify_all();
    // The shared condition variable wakes on any change, so the predicate decides: either a stop,
    // or the fake time reaching due_.
    clock_.cv_.wait(lock, [this] { return stopped_ || clock_.now_ >= due_; });
    waiting_ = false;
    if (stopped_) return false;
    due_ = followingTick(due_, period_, clock_.now_);
    return true;
  }

  void stop() override {
    std::lock_guard<std::mutex> lock(clock_.mu_);
    stopped_ = true;
    clock_.cv_.notify_all();
  }

  FakeClock& clock_;
  ClockTime due_;
  const ClockTime period_;
  bool stopped_ = false;
  bool waiting_ = false;  // the owner is inside next()
};

ClockTime FakeClock::now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

std::unique_ptr<Ticker> FakeClock::startTicker(ClockTime start, ClockTime period) {
  auto ticker = std::make_unique<FakeTicker>(*this, start, period);
  std::lock_guard<std::mutex> lock(mu_);
  tickers_.push_back(ticker.get());
  return ticker;
}

bool FakeClock::settled() const {
  return std::all_of(tickers_.begin(), tickers_.end(), [this](const FakeTicker* t) {
    // A ticker whose owner is waiting but whose due time has come has not yet taken its tick, so
    // the clock is not settled.
    return t->stopped_ || (t->waiting_ && t->due_ > now_);
  });
}

bool FakeClock::advance(ClockTime by) {
  std::unique_lock<std::mutex> lock(mu_);
  now_ += by;
  // Wakes every waiting ticker to compare its due time with the new now_. With a ticker due at 100
  // ms and advance(250 ms), the owner wakes, moves due_ to 300 ms, writes its frame and calls
  // next() again; only then is the clock settled.
  cv_.notify_all();
  // wait_for with a predicate returns the predicate's value: false when five real seconds pass
  // without the clock settling.
  return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return settled(); });
}

std::string redText(const std::string& text) {
  return kRed + text + kReset;
}

std::string resetColour() {
  return kReset;
}

namespace {

// The length of the escape sequence at the start of text (ESC "[", parameter
// bytes, one final byte), or 0.
std::size_t escapeLength(std::string_view text) {
  // Only CSI sequences are recognised. Bytes outside 0x40 to 0x7e are skipped as parameters, and
  // the first byte inside that range ends the sequence, so "\x1b[2K" stops at 'K' with length 4. A
  // sequence with no final byte gives 0.
  if (text.size() < 2 || text[0] != '\x1b' || text[1] != '[') return 0;
  std::size_t at = 2;
  while (at < text.size() && (text[at] < 0x40 || text[at] > 0x7e)) ++at;
  return at < text.size() ? at + 1 : 0;
}

}  // namespace

std::string styled(std::string_view text, const Display& display) {
  if (display.animate && display.colour) return std::string(text);
  std::string out;
  while (!text.empty()) {
    std::size_t escape = escapeLength(text);
    bool colourEscape = escape > 0 && text[escape - 1] == 'm';
    // Plain bytes are kept, except a carriage return on a display that does not animate. Escapes
    // ending in 'm' follow the colour setting and all other escapes follow the animation setting.
    // With animation off and colour on, a completion line loses its erase and carriage return but
    // keeps its colours.
    bool keep = escape == 0 ? display.animate || text[0] != '\r'
                            : (colourEscape ? display.colour : display.animate);
    std::size_t take = escape > 0 ? escape : 1;
    if (keep) out.append(text.substr(0, take));
    text.remove_prefix(take);
  }
  return out;
}

std::string cutToColumns(std::string_view frame, int columns) {
  if (columns <= 0) return std::string(frame);
  std::string out;
  int shown = 0;
  while (!frame.empty()) {
    std::size_t take = escapeLength(frame);
    if (take == 0) {
      // A character: its first byte, and the continuation bytes after it.
      take = 1;
      while (take < frame.size() && (static_cast<unsigned char>(frame[take]) & 0xc0) == 0x80)
        ++take;
      // A carriage return moves the cursor back and takes no column.
      bool counted = frame[0] != '\r';
      // Stops before the character that would make the count reach columns, so columns 5 keeps
      // four characters; everything after the cut, escapes included, is dropped.
      if (counted && shown + 1 >= columns) break;
      if (counted) ++shown;
    }
    out.append(frame.substr(0, take));
    frame.remove_prefix(take);
  }
  return out;
}

std::string frameText(Step step, const std::string& label, double elapsedSeconds,
                      std::uint64_t counter) {
  // The spinner glyph is picked by counter modulo 10, so a counter that grows by one per tick
  // cycles through the ten glyphs.
  return formatText("%s\r%s %s[%d/6]%s %s %s... %.1fs %s", kEraseLine, kBlue, kDim,
                    stepNumber(step), kReset, kCyan, label.c_str(), elapsedSeconds,
                    kSpinnerFrames[counter % 10]);
}

namespace {

std::string byteText(double bytes) {
  if (bytes < 1000) return formatText("%.0f B", bytes);
  const char* const units[] = {"kB", "MB", "GB", "TB"};
  std::size_t unit = 0;
  // Example: 1234567 bytes gives 1234.567 kB, which is at least 999.95, so it becomes 1.234567 MB
  // and prints as "1.2 MB". Values past the last unit stay in TB.
  bytes /= 1000;
  // 999.96 kB would print as 1000.0 kB.
  while (bytes >= 999.95 && unit + 1 < std::size(units)) {
    bytes /= 1000;
    ++unit;
  }
  return formatText("%.1f %s", bytes, units[unit]);
}

}  // namespace

std::string transferText(std::uint64_t moved, double bytesPerSecond, std::optional<int> percent) {
  std::string text =
      " " + byteText(static_cast<double>(moved)) + " \u00B7 " + byteText(bytesPerSecond) + "/s";
  if (percent) text += formatText(" \u00B7 %d%%", *percent);
  return text;
}

std::string syncedText(std::uint64_t files, std::uint64_t bytes) {
  return formatText("synced %llu file%s, ", static_cast<unsigned long long>(files),
                    files == 1 ? "" : "s") +
         byteText(static_cast<double>(bytes));
}

std::string completionText(Step step, const std::string& message, double elapsedSeconds) {
  return completionLine(step, kGreen, message, elapsedSeconds);
}

std::string failureText(Step step, const std::string& message, double elapsedSeconds) {
  return completionLine(step, kRed, message, elapsedSeconds);
}

std::string connectedMessage(double balance) {
  return formatText("Connected (Balance: \u20AC%.2f)", balance);
}

std::string openingBanner() {
  // Twenty, the twelve columns of " GPU OUTPUT " and twenty more make 52, the width of
  // closingBanner().
  return std::string(kBlue) + heavyRule(20) + " GPU OUTPUT " + heavyRule(20) + kReset + "\n";
}

std::string closingBanner() {
  return std::string(kBlue) + heavyRule(52) + kReset + "\n";
}

std::string closingText(double seconds, std::optional<double> balance) {
  std::string text = formatText("%s Total time: %.1fs", kBlue, seconds);
  if (balance) text += formatText(" \u00B7 Balance: \u20AC%.2f", *balance);
  return text + kReset + "\n";
}

Progress::Progress(Step step, std::string label, const Display& display, Clock& clock,
                   const TransferMeter* meter)
    : start_(clock.now()),
      step_(step),
      label_(std::move(label)),
      display_(display),
      clock_(clock),
      meter_(meter),
      ticker_(clock.startTicker(start_, kTick)) {
  // The first sample holds the meter's value at the start, so during the first two seconds the
  // rate is measured from the start.
  if (meter_) samples_.push_back({start_, meter_->moved});
  // Without animation the ticker is stopped at once and no thread is started, so later stops and
  // joins find nothing to do.
  if (!display_.animate) {
    ticker_->stop();
    return;
  }
  try {
    // The thread holds this, so the indicator must stay where it is while the thread runs;
    // Progress can be neither copied nor moved.
    task_ = std::thread(&Progress::animate, this);
  } catch (const std::system_error&) {
    // No task, no frames: the step still gets its completion line from finish().
  }
}

Progress::Progress(Step step, std::string label, Output& out, Clock& clock,
                   const TransferMeter* meter)
    : Progress(step, std::move(label), Display{&out, &out, true, true}, clock, meter) {}

Progress::~Progress() {
  // The stop must come before the join; otherwise the thread keeps taking ticks and the join never
  // returns. Nothing is printed here.
  ticker_->stop();
  if (task_.joinable()) task_.join();
}

void Progress::finish(const std::string& message) {
  complete(message, completionText);
}

void Progress::fail(const std::string& message) {
  complete(message, failureText);
}

void Progress::complete(const std::string& message,
                        std::string (*lineText)(Step, const std::string&, double)) {
  // call_once lets only the first finish() or fail() print; a second caller on another thread
  // blocks until that line is written.
  std::call_once(once_, [&] {
    ticker_->stop();
    // The elapsed time is read before the join, so it leaves out the wait for the task.
    double elapsed = elapsedSeconds();
    // The task may be writing a frame right now, or may have taken a tick that
    // fell due just as the stop fired. Waiting for it to end before printing
    // means no frame can ever land after the completion line.
    if (task_.joinable()) task_.join();
    // A failure line is recognised by its function pointer and goes to the failures output; every
    // other line goes to lines.
    Output& out = lineText == failureText ? *display_.failures : *display_.lines;
    out.write(styled(lineText(step_, message, elapsed), display_));
  });
}

void Progress::standAside() {
  // Stopping and joining here leaves later finish() and fail() calls with no task to join; they
  // still print their line through call_once.
  ticker_->stop();
  if (task_.joinable()) task_.join();
  if (!display_.animate) return;
  // The frame uses counter 0, so it shows the first spinner glyph. It is followed by the colour
  // reset, which the frame itself lacks, and a line end.
  display_.lines->write(styled(frameAt(clock_.now(), 0) + kReset + "\n", display_));
}

void Progress::animate() {
  // The counter grows only for delivered ticks, so dropped ticks do not skip spinner glyphs.
  for (std::uint64_t counter = 0; ticker_->next(); ++counter) {
    display_.lines->write(styled(frameAt(clock_.now(), counter), display_));
  }
}

std::string Progress::frameAt(ClockTime now, std::uint64_t counter) {
  std::string frame = frameText(step_, label_, secondsSince(now), counter);
  // The transfer text is added before the cut, so on a narrow terminal it is the first part to go.
  if (meter_) frame += transferNow(now);
  return cutToColumns(frame, display_.lines->columns());
}

std::string Progress::transferNow(ClockTime now) {
  // moved is read once so that the rate and the shown bytes agree.
  std::uint64_t moved = meter_->moved;
  // The oldest sample kept is the last one at least a window old.
  while (samples_.size() > 1 && samples_[1].at <= now - kRateWindow) samples_.pop_front();
  const Sample& from = samples_.front();
  // With a sample every 100 ms and now at 2.5 s, the samples before 0.5 s are dropped and the rate
  // covers 2.0 s.
  double seconds = std::chrono::duration<double>(now - from.at).count();
  // Two frames at the same time give a span of 0, and the rate is shown as 0 instead of dividing
  // by zero.
  double rate = seconds > 0 ? static_cast<double>(moved - from.moved) / seconds : 0;
  samples_.push_back({now, moved});
  std::optional<int> percent;
  std::uint64_t total = meter_->total;
  if (total > 0) {
    // done is capped at total, so the share never exceeds 100; done 41 of total 100 gives 41,
    // rounded down.
    percent = static_cast<int>(std::min<std::uint64_t>(meter_->done, total) * 100 / total);
  }
  return transferText(moved, rate, percent);
}

double Progress::elapsedSeconds() {
  return secondsSince(clock_.now());
}

double Progress::secondsSince(ClockTime now) const {
  return std::chrono::duration<double>(now - start_).count();
}

Progress newProgress(Step step, const std::string& label, Output& out, Clock& clock) {
  // Progress can be neither copied nor moved, so returning it relies on C++17 guaranteed copy
  // elision. The object is built directly in the caller's storage, which keeps the this pointer
  // held by the animation thread valid.
  return Progress(step, label, out, clock);
}

Progress newProgress(Step step, const std::string& label, const TransferMeter& meter, Output& out,
                     Clock& clock) {
  return Progress(step, label, out, clock, &meter);
}

Progress newProgress(Step step, const std::string& label, const Display& display, Clock& clock) {
  return Progress(step, label, display, clock);
}

Progress newProgress(Step step, const std::string& label, const TransferMeter& meter,
                     const Display& display, Clock& clock) {
  return Progress(step, label, display, clock, &meter);
}

}  // namespace korvane
