/*
 * Keeps a dim status line under a remote program's output while that output is quiet. Every write
 * to out or errors goes through pass(). Under the one mutex, pass() erases the status line when it
 * is up, writes the text, and records when output was last seen and whether the terminal cursor is
 * at a line start. A thread woken every second by the clock's ticker draws the line only after
 * begin(), before end(), at a line start, and once kQuietBeforeStatus has passed without output.
 * end() erases the line and stops and joins the thread once; the destructor calls it.
 */
#include "ui/status_line.h"

#include <cstdio>
#include <system_error>
#include <utility>

namespace korvane {

namespace {

constexpr ClockTime kRedraw = std::chrono::seconds(1);
constexpr const char* kErase = "\r\x1b[2K";
constexpr const char* kDim = "\x1b[2m";

}  // namespace

// Counts whole seconds, with negatives taken as 0: 75 s gives "1m15s", and 3725 s gives
// "1h02m05s".
std::string spanText(ClockTime span) {
  long long s = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  if (s < 0) s = 0;
  char text[64];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%llds", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%lldm%02llds", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lldh%02lldm%02llds", s / 3600, s / 60 % 60, s % 60);
  }
  return text;
}

StatusLine::StatusLine(const Display& display, Clock& clock, Output& out, Output& errors)
    : display_(display), clock_(clock), out_(*this, out), errors_(*this, errors) {
  if (!display_.animate) return;
  // Without animation no ticker or thread exists, so ticker_ stays null and end() checks it before
  // stopping.
  ticker_ = clock_.startTicker(clock_.now(), kRedraw);
  try {
    task_ = std::thread(&StatusLine::run, this);
  } catch (const std::system_error&) {
    // No task, no sign of life: the output passes all the same.
  }
}

StatusLine::~StatusLine() {
  end();
}

void StatusLine::say(Output& to, std::string_view text) {
  pass(to, text, false);
}

void StatusLine::begin(ClockTime since) {
  std::lock_guard<std::mutex> lock(mu_);
  begun_ = true;
  since_ = since;
  lastOutput_ = clock_.now();
}

void StatusLine::setNote(std::string note) {
  std::lock_guard<std::mutex> lock(mu_);
  note_ = std::move(note);
}

void StatusLine::end() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    eraseLocked();
    // ended_ keeps a tick taken before the stop from drawing the line again; call_once lets the
    // destructor repeat end() without a second join.
    ended_ = true;
  }
  std::call_once(joined_, [this] {
    if (ticker_) ticker_->stop();
    if (task_.joinable()) task_.join();
  });
}

void StatusLine::pass(Output& to, std::string_view text, bool output) {
  std::lock_guard<std::mutex> lock(mu_);
  eraseLocked();
  to.write(text);
  if (output) lastOutput_ = clock_.now();
  // Only writes to a terminal move lineStart_; an empty write leaves it as it was.
  if (!text.empty() && to.terminal()) lineStart_ = text.back() == '\n';
}

void StatusLine::run() {
  while (ticker_->next()) {
    std::lock_guard<std::mutex> lock(mu_);
    const ClockTime now = clock_.now();
    if (begun_ && !ended_ && lineStart_ && now - lastOutput_ >= kQuietBeforeStatus) {
      drawLocked(now);
    }
  }
}

void StatusLine::eraseLocked() {
  if (!up_) return;
  display_.lines->write(styled(kErase, display_));
  up_ = false;
}

void StatusLine::drawLocked(ClockTime now) {
  std::string text = std::string("\x1b[2K\r") + kDim + "running " + spanText(now - since_) +
                     ", no output for " + spanText(now - lastOutput_);
  if (!note_.empty()) text += " \u00B7 " + note_;
  // The reset is appended after the cut, so the cut cannot drop it.
  text = cutToColumns(text, display_.lines->columns()) + resetColour();
  display_.lines->write(styled(text, display_));
  up_ = true;
}

}  // namespace korvane
