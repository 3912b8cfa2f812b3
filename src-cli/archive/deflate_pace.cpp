#include "archive/deflate_pace.h"

#include <algorithm>
#include <array>
#include <limits>

namespace korvane {

namespace {

// The output measured over about its last 1 MiB, the levels over their last
// 4 MiB of input: enough blocks to even out a busy machine's noise, few
// enough that the wait for a connection's start is soon forgotten.
constexpr double kOutputWindow = 1.0 * 1024 * 1024;
constexpr double kLevelWindow = 4.0 * 1024 * 1024;

// Before anything is measured, and between the levels: on source text zlib's
// level 1 goes about 3.5 times as fast as level 6 and leaves a quarter more;
// storing costs about a copy and the block's judging.
constexpr LevelRate kLevel6Guess{30e6, 0.3};
constexpr double kLevel1Speedup = 3.5;
constexpr double kLevel1Growth = 1.25;
constexpr LevelRate kStoredGuess{1.5e9, 1.0};

// Writes that waited for this share of the time they spanned kept the pipe
// full: the reader took the bytes as fast as it could, so its rate is what
// the output reached. Writes that waited less may have had a faster reader,
// believed to go at most kOutputHeadroom times as fast as the output went,
// or as fast as it went when it was last the limit.
constexpr double kLimitedShare = 0.25;
constexpr double kOutputHeadroom = 2;

// What ssh's and the connection's buffers take in before a write has to wait
// for the link: until this much has gone out, writes that mostly did not wait
// tell nothing of the link, so the output counts as not measured yet.
constexpr double kBufferAllowance = 4.0 * 1024 * 1024;
// Less output than this (a header, the first block) measures nothing.
constexpr double kOutputMinimum = 64.0 * 1024;

// A level that takes no longer than the quickest by this share wins if it
// leaves fewer bytes.
constexpr double kCloseEnough = 1.1;

int slot(int level) {
  return level == 6 ? 0 : level == 1 ? 1 : 2;
}

}  // namespace

int chooseDeflateLevel(const PaceRates& rates) {
  if (rates.outputBytesPerSecond <= 0) return 6;
  // Seconds per input byte at a level: the slower of compressing and sending.
  auto cost = [&](const LevelRate& level) {
    double compressing = 1 / (std::max(1u, rates.workers) * level.inputBytesPerSecond);
    return std::max(compressing, level.outputPerInput / rates.outputBytesPerSecond);
  };
  const std::array<std::pair<int, double>, 3> levels = {
      {{6, cost(rates.level6)}, {1, cost(rates.level1)}, {0, cost(rates.stored)}}};
  double quickest = std::min({levels[0].second, levels[1].second, levels[2].second});
  for (const auto& [level, seconds] : levels) {
    if (seconds <= quickest * kCloseEnough) return level;
  }
  return 0;
}

void DeflatePace::Decayed::add(double moreAmount, double moreSeconds, double moreProduced,
                               double window) {
  double keep = std::max(0.0, 1 - moreAmount / window);
  amount = amount * keep + moreAmount;
  seconds = seconds * keep + moreSeconds;
  produced = produced * keep + moreProduced;
}

DeflatePace::DeflatePace(unsigned workers) : workers_(std::max(1u, workers)) {}

void DeflatePace::wrote(std::size_t size, double seconds, double since) {
  std::lock_guard<std::mutex> lock(mu_);
  output_.add(static_cast<double>(size), seconds, since, kOutputWindow);
  sent_.add(static_cast<double>(size), seconds, since, std::numeric_limits<double>::infinity());
  if (sent_.amount >= kOutputMinimum && output_.seconds >= kLimitedShare * output_.produced) {
    limit_ = output_.amount / output_.produced;
  }
}

void DeflatePace::compressed(int level, std::size_t input, std::size_t output, double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  levels_[slot(level)].add(static_cast<double>(input), seconds, static_cast<double>(output),
                           kLevelWindow);
}

PaceRates DeflatePace::rates() const {
  std::lock_guard<std::mutex> lock(mu_);
  auto measured = [](const Decayed& d, LevelRate& rate) {
    if (d.amount <= 0 || d.seconds <= 0) return false;
    rate = {d.amount / d.seconds, d.produced / d.amount};
    return true;
  };
  PaceRates rates;
  rates.workers = workers_;
  bool filling = sent_.amount < kOutputMinimum ||
                 (sent_.amount < kBufferAllowance && sent_.seconds * 2 < sent_.produced);
  if (!filling && output_.produced > 0) {
    double reached = output_.amount / output_.produced;
    bool limited = output_.seconds >= kLimitedShare * output_.produced;
    rates.outputBytesPerSecond = limited      ? reached
                                 : limit_ > 0 ? std::max(limit_, reached)
                                              : kOutputHeadroom * reached;
  }
  rates.level6 = kLevel6Guess;
  bool have6 = measured(levels_[0], rates.level6);
  bool have1 = measured(levels_[1], rates.level1);
  if (!have1) {
    rates.level1 = {rates.level6.inputBytesPerSecond * kLevel1Speedup,
                    std::min(1.0, rates.level6.outputPerInput * kLevel1Growth)};
  }
  if (!have6 && have1) {
    rates.level6 = {rates.level1.inputBytesPerSecond / kLevel1Speedup,
                    rates.level1.outputPerInput / kLevel1Growth};
  }
  if (!measured(levels_[2], rates.stored)) rates.stored = kStoredGuess;
  return rates;
}

}  // namespace korvane
