#include "ui/status_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace korvane {

using namespace std::chrono_literals;

namespace {

const std::string kErase = "\r\x1b[2K";

// The line as it is drawn: erase, return, dim text, reset.
std::string drawn(const std::string& text) {
  return "\x1b[2K\r\x1b[2m" + text + "\x1b[0m";
}

// A terminal 80 columns wide that the program's output and errors share, the
// run begun at the fake clock's start.
struct Screen {
  explicit Screen(bool colour = true, int columns = 80)
      : term(true, columns), line(Display{&term, &term, true, colour}, clock, term, term) {
    line.begin(clock.now());
  }
  void wait(ClockTime span) {
    for (ClockTime t{}; t < span; t += 1s) ASSERT_TRUE(clock.advance(1s));
  }
  FakeClock clock;
  StringOutput term;
  StatusLine line;
};

}  // namespace

TEST(StatusLine, SpansReadAsMinutesAndHours) {
  const std::pair<ClockTime, std::string> cases[] = {
      {0s, "0s"},      {1500ms, "1s"},       {59s, "59s"},        {60s, "1m00s"},
      {130s, "2m10s"}, {3599s, "59m59s"},    {3600s, "1h00m00s"}, {3725s, "1h02m05s"},
      {-3s, "0s"},     {100h, "100h00m00s"},
  };
  for (const auto& [span, text] : cases) EXPECT_EQ(spanText(span), text);
}

// Nothing for the first 9 s of silence; at 10 s the line, redrawn each
// second; output erases it before its own bytes, and the count starts again.
TEST(StatusLine, ShowsAfterTenQuietSecondsAndOutputErasesItFirst) {
  Screen s;
  s.wait(9s);
  EXPECT_EQ(s.term.text(), "");
  s.wait(2s);
  EXPECT_EQ(s.term.text(),
            drawn("running 10s, no output for 10s") + drawn("running 11s, no output for 11s"));
  s.line.output().write("epoch 2\n");
  s.wait(9s);
  EXPECT_EQ(s.term.text(), drawn("running 10s, no output for 10s") +
                               drawn("running 11s, no output for 11s") + kErase + "epoch 2\n");
  s.wait(1s);
  EXPECT_TRUE(s.term.text().ends_with("epoch 2\n" + drawn("running 21s, no output for 10s")))
      << s.term.text();
}

// The program's last line unfinished (a progress bar redrawn with "\r"): the
// line is never drawn over it, however long the silence, until a line ends.
TEST(StatusLine, NeverDrawsOnAnUnfinishedLine) {
  Screen s;
  s.line.output().write("\r 40%|####      |");
  s.wait(30s);
  EXPECT_EQ(s.term.text(), "\r 40%|####      |");
  s.line.errors().write("warning\n");
  s.wait(10s);
  EXPECT_TRUE(s.term.text().ends_with("warning\n" + drawn("running 40s, no output for 10s")))
      << s.term.text();
}

// Errors that go to a file move no cursor: they count as output, but an
// unfinished line of theirs does not keep the line away.
TEST(StatusLine, ErrorsIntoAFileCountAsOutputOnly) {
  FakeClock clock;
  StringOutput term(true, 80);
  StringOutput file;
  StatusLine line(Display{&term, &term, true, true}, clock, term, file);
  line.begin(clock.now());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(clock.advance(1s));
  const std::string before = term.text();
  line.errors().write("no line end");
  EXPECT_EQ(term.text(), before + kErase);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(clock.advance(1s));
  EXPECT_TRUE(term.text().ends_with(kErase + drawn("running 20s, no output for 10s")))
      << term.text();
  EXPECT_EQ(file.text(), "no line end");
}

// korvane's own lines erase it too, but are no output of the run's; a note
// set from another thread rides along; end() erases it for good.
TEST(StatusLine, OwnLinesNotesAndTheEnd) {
  Screen s;
  s.wait(10s);
  s.line.say(s.term, "The connection to the GPU host was lost; reconnecting...\n");
  std::thread([&] { s.line.setNote("synced 3 files, 1.2 MB"); }).join();
  s.wait(1s);
  EXPECT_TRUE(s.term.text().ends_with(
      kErase + "The connection to the GPU host was lost; reconnecting...\n" +
      drawn("running 11s, no output for 11s \u00B7 synced 3 files, 1.2 MB")))
      << s.term.text();
  s.line.end();
  s.line.end();
  s.wait(20s);
  EXPECT_TRUE(s.term.text().ends_with("1.2 MB\x1b[0m" + kErase)) << s.term.text();
}

// Since when the run has been running is the caller's: a rejoined run's
// started before this korvane did.
TEST(StatusLine, RunningCountsFromTheGivenStart) {
  FakeClock clock;
  ASSERT_TRUE(clock.advance(3725s));
  StringOutput term(true, 80);
  StatusLine line(Display{&term, &term, true, true}, clock, term, term);
  line.begin(0s);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(clock.advance(1s));
  EXPECT_EQ(term.text(), drawn("running 1h02m15s, no output for 10s"));
}

// Cut to the terminal's width as a step frame is, the reset kept; without
// colour, no dim; on a display that does not animate (a pipe, a dumb
// terminal, -q), never drawn: the output passes as it is.
TEST(StatusLine, FitsTheTerminalAndKeepsOutOfPipes) {
  {
    Screen s(true, 20);
    s.wait(10s);
    EXPECT_EQ(s.term.text(), drawn("running 10s, no out"));
  }
  {
    Screen s(false);
    s.wait(10s);
    s.line.output().write("x\n");
    EXPECT_EQ(s.term.text(), "\x1b[2K\rrunning 10s, no output for 10s" + kErase + "x\n");
  }
  FakeClock clock;
  StringOutput pipe;
  StatusLine line(Display{&pipe, &pipe, false, false}, clock, pipe, pipe);
  line.begin(clock.now());
  ASSERT_TRUE(clock.advance(60s));
  line.output().write("out\n");
  line.say(pipe, "own\n");
  line.end();
  EXPECT_EQ(pipe.text(), "out\nown\n");
}

}  // namespace korvane
