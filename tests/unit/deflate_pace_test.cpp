#include "archive/deflate_pace.h"

#include <gtest/gtest.h>

namespace korvane {

namespace {

constexpr double kMB = 1e6;

// Source text as zlib compresses it on one core of a laptop, stored blocks
// as a copy does.
PaceRates onText(double output, unsigned workers) {
  return {output, workers, {25 * kMB, 0.25}, {90 * kMB, 0.32}, {1500 * kMB, 1.0}};
}

}  // namespace

// Level 6 while the link is the limit, level 1 once the processor is, stored
// blocks only once even level 1 would keep the link waiting.
TEST(DeflatePace, TheLevelFollowsTheSlowerOfLinkAndProcessor) {
  const struct {
    const char* what;
    PaceRates rates;
    int level;
  } cases[] = {
      {"nothing measured yet", onText(0, 2), 6},
      {"150 ms / 20 Mbit/s", onText(2.5 * kMB, 2), 6},
      {"100 Mbit/s on 2 cores", onText(12.5 * kMB, 2), 6},
      {"100 Mbit/s on 1 core", onText(12.5 * kMB, 1), 1},
      {"1 Gbit/s on 2 cores", onText(125 * kMB, 2), 1},
      {"1 Gbit/s on 16 cores", onText(125 * kMB, 16), 6},
      {"loopback, 1 GB/s, on 2 cores", onText(1000 * kMB, 2), 0},
      {"no workers said: taken as one", onText(125 * kMB, 0), 0},
      {"data that level 1 hardly shrinks, on 1 core",
       {125 * kMB, 1, {25 * kMB, 0.85}, {90 * kMB, 0.95}, {1500 * kMB, 1.0}},
       0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseDeflateLevel(c.rates), c.level) << c.what;
  }
}

// The output's rate is what the reader took while the writes waited, but
// writes that never wait make it no more than twice what the output reached,
// and tell nothing before the buffers could have filled; levels not measured
// are guessed from the one that is, and forgotten measures give way to new
// ones.
TEST(DeflatePace, RatesComeFromWhatWasMeasured) {
  DeflatePace nothing(2);
  EXPECT_EQ(nothing.rates().outputBytesPerSecond, 0);
  EXPECT_EQ(nothing.rates().workers, 2u);

  DeflatePace waited(2);
  for (int i = 0; i < 10; ++i) waited.wrote(100000, 0.01, 0.01);
  EXPECT_NEAR(waited.rates().outputBytesPerSecond, 10 * kMB, 1);

  // The first MB into buffers that take it all at once: level 6 stays, as
  // for a link not measured yet, though it looks twice as fast as level 6
  // compresses.
  DeflatePace filling(2);
  for (int i = 0; i < 10; ++i) filling.wrote(100000, 1e-6, 0.02);
  EXPECT_EQ(filling.rates().outputBytesPerSecond, 0);
  filling.compressed(6, 3000000, 1000000, 0.2);
  EXPECT_EQ(chooseDeflateLevel(filling.rates()), 6);

  // Past what the buffers hold, writes that still never wait are the
  // processor's limit.
  DeflatePace neverWaited(2);
  for (int i = 0; i < 50; ++i) neverWaited.wrote(100000, 1e-6, 0.02);
  EXPECT_NEAR(neverWaited.rates().outputBytesPerSecond, 10 * kMB, 1);

  // A link that was the limit keeps its rate once the output falls behind it
  // (level 6 on a busy machine): writes that waited a third of the time
  // were taken at the rate reached, not at what they waited for. Only output
  // that goes faster without waiting shows it faster.
  DeflatePace link(2);
  for (int i = 0; i < 50; ++i) link.wrote(100000, 0.003, 0.008);
  EXPECT_NEAR(link.rates().outputBytesPerSecond, 12.5 * kMB, 1);
  // (The rate kept is the last one measured while the writes, averaged, still
  // waited that much: a little below the link's.)
  for (int i = 0; i < 50; ++i) link.wrote(100000, 1e-6, 0.01);
  EXPECT_NEAR(link.rates().outputBytesPerSecond, 12.5 * kMB, 1 * kMB);
  for (int i = 0; i < 50; ++i) link.wrote(100000, 1e-6, 0.005);
  EXPECT_NEAR(link.rates().outputBytesPerSecond, 20 * kMB, 0.5 * kMB);

  DeflatePace levels(1);
  levels.compressed(6, 1000000, 300000, 0.05);
  PaceRates rates = levels.rates();
  EXPECT_NEAR(rates.level6.inputBytesPerSecond, 20 * kMB, 1);
  EXPECT_NEAR(rates.level6.outputPerInput, 0.3, 1e-9);
  EXPECT_GT(rates.level1.inputBytesPerSecond, rates.level6.inputBytesPerSecond);
  EXPECT_GT(rates.level1.outputPerInput, rates.level6.outputPerInput);
  EXPECT_EQ(rates.stored.outputPerInput, 1.0);

  // 20 MB of data that compresses less: the first MB is forgotten.
  for (int i = 0; i < 20; ++i) levels.compressed(6, 1000000, 600000, 0.05);
  EXPECT_NEAR(levels.rates().level6.outputPerInput, 0.6, 0.01);
}

}  // namespace korvane
