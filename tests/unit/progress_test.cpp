#include "ui/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane {

using namespace std::chrono_literals;

namespace {

const std::string kSpinner[10] = {"\u280B", "\u2819", "\u2839", "\u2838", "\u283C",
                                  "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"};

// Moves the fake clock in steps of the given size, each settled before the next.
void advanceBy(FakeClock& clock, ClockTime total, ClockTime step) {
  for (ClockTime t{}; t < total; t += step) ASSERT_TRUE(clock.advance(std::min(step, total - t)));
}

// Splits written text into the pieces that start with the erase-line sequence.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  const std::string erase = "\x1b[2K";
  for (size_t at = text.find(erase); at != std::string::npos;) {
    size_t next = text.find(erase, at + erase.size());
    lines.push_back(text.substr(at, next - at));
    at = next;
  }
  return lines;
}

}  // namespace

TEST(Progress, ShortStepShowsTwoFramesThenCompletion) {
  StringOutput out;
  FakeClock clock;
  Progress p = newProgress(Step::SyncingContext, "Syncing Local Context", out, clock);
  ASSERT_TRUE(clock.advance(100ms));
  ASSERT_TRUE(clock.advance(100ms));
  ASSERT_TRUE(clock.advance(60ms));
  p.finish("Context Ready");
  EXPECT_EQ(out.text(),
            "\x1b[2K\r\x1b[34m \x1b[2m[2/6]\x1b[0m \x1b[36m Syncing Local Context... 0.1s \u280B"
            "\x1b[2K\r\x1b[34m \x1b[2m[2/6]\x1b[0m \x1b[36m Syncing Local Context... 0.2s \u2819"
            "\x1b[2K\r\x1b[34m [2/6] \x1b[32mContext Ready\x1b[0m (0.3s)\n");
}

// What a console without escape sequences gets (a Windows console before
// Windows 10): the driver draws for it without animation or colour, and its
// Output leaves out any escape sequence that is still written.
TEST(Progress, PlainLinesWhereNoEscapesShow) {
  StringOutput out;
  FakeClock clock;
  Progress p =
      newProgress(Step::Uploading, "Uploading to GPU", Display{&out, &out, false, false}, clock);
  advanceBy(clock, 500ms, 100ms);
  p.fail("Failed: no route");
  EXPECT_EQ(out.text().find('\x1b'), std::string::npos) << out.text();
  EXPECT_EQ(out.text().find('\r'), std::string::npos) << out.text();
  EXPECT_NE(out.text().find(" [3/6] Failed: no route (0.5s)\n"), std::string::npos) << out.text();
  EXPECT_EQ(withoutEscapes("\x1b[0m\x1b[2K\ra\x1b[38;5;12mb\x1b"), "\rab\x1b");
}

TEST(Progress, NothingBeforeTheFirstTick) {
  StringOutput out;
  FakeClock clock;
  Progress p = newProgress(Step::Uploading, "Uploading to GPU", out, clock);
  ASSERT_TRUE(clock.advance(99ms));
  EXPECT_EQ(out.text(), "");
  p.finish("Uploaded");
  EXPECT_EQ(out.text(), "\x1b[2K\r\x1b[34m [3/6] \x1b[32mUploaded\x1b[0m (0.1s)\n");
}

TEST(Progress, FinishActsOnceAndStopsTheFrames) {
  StringOutput out;
  FakeClock clock;
  Progress p = newProgress(Step::Finalizing, "Finalizing", out, clock);
  ASSERT_TRUE(clock.advance(50ms));
  p.finish("Success");
  p.finish("Again");
  p.fail("Broken");
  advanceBy(clock, 500ms, 100ms);
  EXPECT_EQ(out.text(), "\x1b[2K\r\x1b[34m [6/6] \x1b[32mSuccess\x1b[0m (0.1s)\n");
}

TEST(Progress, ConcurrentFinishPrintsOneLine) {
  StringOutput out;
  FakeClock clock;
  Progress p = newProgress(Step::SyncingResults, "Syncing All Results", out, clock);
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { p.finish("Results Merged \u2713"); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(out.text(), "\x1b[2K\r\x1b[34m [5/6] \x1b[32mResults Merged \u2713\x1b[0m (0.0s)\n");
}

TEST(Progress, SpinnerCyclesThroughAllTenGlyphs) {
  StringOutput out;
  FakeClock clock;
  Progress p = newProgress(Step::Executing, "Executing", out, clock);
  advanceBy(clock, 1300ms, 100ms);
  p.finish("Done");
  std::vector<std::string> lines = linesOf(out.text());
  ASSERT_EQ(lines.size(), 14u);
  for (size_t i = 0; i < 13; ++i) {
    char elapsed[16];
    std::snprintf(elapsed, sizeof elapsed, "%.1fs ", 0.1 * static_cast<double>(i + 1));
    EXPECT_EQ(lines[i], "\x1b[2K\r\x1b[34m \x1b[2m[4/6]\x1b[0m \x1b[36m Executing... " +
                            std::string(elapsed) + kSpinner[i % 10])
        << i;
  }
  EXPECT_EQ(lines[13], "\x1b[2K\r\x1b[34m [4/6] \x1b[32mDone\x1b[0m (1.3s)\n");
}

TEST(Progress, HeldUpTaskDropsMissedTicks) {
  // Time that jumps past several ticks at once yields one frame, not a burst,
  // and the next frame comes on the original 100 ms grid.
  StringOutput out;
  FakeClock clock;
  Progress p = newProgress(Step::Authenticating, "Authenticating", out, clock);
  ASSERT_TRUE(clock.advance(330ms));
  ASSERT_TRUE(clock.advance(40ms));
  EXPECT_EQ(linesOf(out.text()).size(), 1u);
  ASSERT_TRUE(clock.advance(30ms));
  std::vector<std::string> lines = linesOf(out.text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("... 0.3s \u280B"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("... 0.4s \u2819"), std::string::npos) << lines[1];
  p.finish("x");
}

TEST(Progress, FailLineIsRed) {
  StringOutput out;
  FakeClock clock;
  Progress p = newProgress(Step::Executing, "Executing", out, clock);
  ASSERT_TRUE(clock.advance(40ms));
  p.fail("Exit status 3");
  p.finish("Done");
  EXPECT_EQ(out.text(), "\x1b[2K\r\x1b[34m [4/6] \x1b[31mExit status 3\x1b[0m (0.0s)\n");
  EXPECT_EQ(failureText(Step::Authenticating, "no connection", 10.24),
            "\x1b[2K\r\x1b[34m [1/6] \x1b[31mno connection\x1b[0m (10.2s)\n");
}

TEST(Progress, DestroyingARunningIndicatorPrintsNothing) {
  StringOutput out;
  FakeClock clock;
  {
    Progress p = newProgress(Step::Authenticating, "Authenticating", out, clock);
    ASSERT_TRUE(clock.advance(10ms));
  }
  ASSERT_TRUE(clock.advance(1s));
  EXPECT_EQ(out.text(), "");
}

TEST(Progress, ConnectedExample) {
  EXPECT_EQ(connectedMessage(12.4), "Connected (Balance: \u20AC12.40)");
  EXPECT_EQ(completionText(Step::Authenticating, connectedMessage(12.4), 0.84),
            "\x1b[2K\r\x1b[34m [1/6] \x1b[32mConnected (Balance: \u20AC12.40)\x1b[0m (0.8s)\n");
  EXPECT_EQ(frameText(Step::Authenticating, "Authenticating", 0.96, 23),
            "\x1b[2K\r\x1b[34m \x1b[2m[1/6]\x1b[0m \x1b[36m Authenticating... 1.0s \u2838");
}

TEST(Progress, Banners) {
  auto rule = [](int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += "\xE2\x94\x81";
    return r;
  };
  EXPECT_EQ(openingBanner(), "\x1b[34m" + rule(20) + " GPU OUTPUT " + rule(20) + "\x1b[0m\n");
  EXPECT_EQ(closingBanner(), "\x1b[34m" + rule(52) + "\x1b[0m\n");
}

TEST(Progress, RealClockFinishesAndNoFrameFollowsTheLine) {
  // Whatever the timing, the output is frames followed by exactly one
  // completion line, last.
  StringOutput out;
  Progress p = newProgress(Step::SyncingContext, "Syncing Local Context", out);
  std::this_thread::sleep_for(250ms);
  p.finish("Context Ready");
  std::this_thread::sleep_for(150ms);
  std::vector<std::string> lines = linesOf(out.text());
  ASSERT_FALSE(lines.empty());
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(
        lines[i].find("\x1b[2K\r\x1b[34m \x1b[2m[2/6]\x1b[0m \x1b[36m Syncing Local Context... "),
        0u);
    EXPECT_NE(lines[i].find(kSpinner[i % 10]), std::string::npos);
  }
  EXPECT_EQ(lines.back().find("\x1b[2K\r\x1b[34m [2/6] \x1b[32mContext Ready\x1b[0m ("), 0u);
}

TEST(Progress, TransferText) {
  struct Case {
    std::uint64_t moved;
    double rate;
    std::optional<int> percent;
    std::string text;
  } cases[] = {
      {0, 0, std::nullopt, " 0 B \u00B7 0 B/s"},
      {999, 999.4, 0, " 999 B \u00B7 999 B/s \u00B7 0%"},
      {1000, 1049, 100, " 1.0 kB \u00B7 1.0 kB/s \u00B7 100%"},
      {999949, 999950, 41, " 999.9 kB \u00B7 1.0 MB/s \u00B7 41%"},
      {12'345'678, 2.1e6, std::nullopt, " 12.3 MB \u00B7 2.1 MB/s"},
      {1'500'000'000'000, 0, std::nullopt, " 1.5 TB \u00B7 0 B/s"},
      {5'000'000'000'000'000, 0, std::nullopt, " 5000.0 TB \u00B7 0 B/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(transferText(c.moved, c.rate, c.percent), c.text);
  EXPECT_EQ(syncedText(1, 800), "synced 1 file, 800 B");
  EXPECT_EQ(syncedText(3, 1'234'567), "synced 3 files, 1.2 MB");
}

// A metered step's frames keep the plain frame as their prefix, byte for byte,
// and carry the bytes, the rate over the last two seconds and, once the total
// is known, the share; the completion line is the plain one.
TEST(Progress, MeteredFramesShowBytesRateAndShare) {
  StringOutput out;
  FakeClock clock;
  TransferMeter meter;
  meter.moved = 40'000;  // before the step started
  Progress p = newProgress(Step::Uploading, "Uploading to GPU", meter, out, clock);
  auto frame = [](double elapsed, std::uint64_t counter, const std::string& transfer) {
    return frameText(Step::Uploading, "Uploading to GPU", elapsed, counter) + transfer;
  };
  std::string expected;
  // Steady: 100 kB every 100 ms for 3 s.
  for (int i = 1; i <= 30; ++i) {
    std::uint64_t n = static_cast<std::uint64_t>(i);
    meter.moved += 100'000;
    std::optional<int> share;
    if (i == 10) meter.total = 2'000'000;
    if (i >= 10) {
      meter.done = 50'000 * n;
      share = i * 50 / 20;
    }
    ASSERT_TRUE(clock.advance(100ms));
    expected += frame(0.1 * i, n - 1, transferText(40'000 + 100'000 * n, 1e6, share));
  }
  // Stalled: the rate falls as the window leaves the moving part behind,
  // and reaches nothing two seconds on.
  advanceBy(clock, 2s, 100ms);
  std::vector<std::string> lines = linesOf(out.text());
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(out.text().substr(0, expected.size()), expected);
  EXPECT_EQ(lines[30], frame(3.1, 30, " 3.0 MB \u00B7 950.0 kB/s \u00B7 75%"));
  EXPECT_EQ(lines[49], frame(5.0, 49, " 3.0 MB \u00B7 0 B/s \u00B7 75%"));
  // More done than the total once said: never above 100%.
  meter.done = 3'000'000;
  ASSERT_TRUE(clock.advance(100ms));
  EXPECT_EQ(linesOf(out.text()).back(), frame(5.1, 50, " 3.0 MB \u00B7 0 B/s \u00B7 100%"));
  p.finish("Uploaded");
  EXPECT_EQ(linesOf(out.text()).back(), "\x1b[2K\r\x1b[34m [3/6] \x1b[32mUploaded\x1b[0m (5.1s)\n");
}

// A frame never wraps: it is cut to one column less than the terminal has,
// escapes taking none and every character (a multi-byte one too) one.
TEST(Progress, FramesAreCutToTheTerminalsWidth) {
  const std::string frame = frameText(Step::Uploading, "Uploading to GPU", 0.1, 0);
  EXPECT_EQ(cutToColumns(frame, 0), frame);
  EXPECT_EQ(cutToColumns(frame, 200), frame);
  EXPECT_EQ(cutToColumns("ab\x1b[36m\u00b7\u280Bcd", 4), "ab\x1b[36m\u00b7");
  const Display plainFrames{nullptr, nullptr, true, false};
  EXPECT_EQ(styled(cutToColumns(frame, 20), plainFrames), "\x1b[2K\r [3/6]  Uploading t");

  StringOutput narrow(true, 20);
  FakeClock clock;
  Progress p(Step::Uploading, "Uploading to GPU", Display{&narrow, &narrow, true, true}, clock);
  ASSERT_TRUE(clock.advance(100ms));
  p.finish("Uploaded");
  EXPECT_EQ(linesOf(narrow.text())[0], cutToColumns(frame, 20));
}

// A display that does not animate gets no frames, only one plain line per
// step, failures on their own output.
TEST(Progress, PlainDisplaysGetOneLineAStep) {
  StringOutput lines, failures;
  FakeClock clock;
  const Display plain{&lines, &failures, false, false};
  Progress done(Step::Uploading, "Uploading to GPU", plain, clock);
  Progress failed(Step::Finalizing, "Finalizing", plain, clock);
  advanceBy(clock, 300ms, 100ms);
  done.finish("Uploaded");
  failed.fail("Run failed: exit status 2");
  failed.standAside();
  EXPECT_EQ(lines.text(), " [3/6] Uploaded (0.3s)\n");
  EXPECT_EQ(failures.text(), " [6/6] Run failed: exit status 2 (0.3s)\n");
}

}  // namespace korvane
