// How much work a compressor should give its data so that it stays just ahead
// of the reader of its output (ssh, draining into the link): the measures, and
// the choice of DEFLATE level they lead to.
#pragma once

#include <cstddef>
#include <mutex>

namespace korvane {

// How fast one DEFLATE level goes on one worker, and what it leaves.
struct LevelRate {
  double inputBytesPerSecond = 0;
  double outputPerInput = 1;  // compressed bytes for each input byte
};

// What the choice is made from: how fast the output is taken (0 when nothing
// has been measured yet), the workers compressing side by side, and the rate
// of levels 6, 1 and 0 (stored).
struct PaceRates {
  double outputBytesPerSecond = 0;
  unsigned workers = 1;
  LevelRate level6, level1, stored;
};

// The level for the next block that compresses: the one that puts the data
// through soonest, each level taking as long as the slower of its compressing
// (on all workers) and its output's way out. A level within a tenth of the
// quickest wins when it leaves fewer bytes, so that level 6 is kept while the
// output's reader is the limit, level 1 is taken once the processor is, and
// stored blocks only once even level 1 falls behind the reader. Level 6 until
// the output has been measured.
int chooseDeflateLevel(const PaceRates& rates);

// The measures behind PaceRates, kept as averages that forget what lies a few
// MiB back, so that they follow the data and the link as they change. Writes
// that waited for the reader a quarter of the time they spanned or more kept
// its pipe full, so the output's rate is what the output reached over them;
// writes that waited less had a reader that was not the limit, believed to go
// as fast as it went when it last was, or else twice what the output reached.
// Until the first 4 MiB (what ssh's and the connection's buffers may take in)
// have gone out, writes that waited for less than half the time they spanned
// leave the output not measured, so that a link that will be the limit gets
// level 6 from the start. Levels not yet measured are estimated from the one
// that is, by what they usually differ on source text. Safe to use from
// several threads.
class DeflatePace {
 public:
  explicit DeflatePace(unsigned workers);

  // size bytes of output were taken by its reader in seconds (the time the
  // write took), since seconds after the write before it ended (or the pace
  // was made).
  void wrote(std::size_t size, double seconds, double since);
  // A worker compressed input bytes into output bytes at level in seconds.
  void compressed(int level, std::size_t input, std::size_t output, double seconds);

  PaceRates rates() const;

 private:
  // Totals that decay as more comes in: each new amount scales the old by
  // how much of the window it fills.
  struct Decayed {
    double amount = 0, seconds = 0, produced = 0;
    void add(double moreAmount, double moreSeconds, double moreProduced, double window);
  };

  mutable std::mutex mu_;
  unsigned workers_;
  Decayed output_;     // bytes, the seconds the writes took, the seconds they spanned
  Decayed sent_;       // the same, never forgotten
  double limit_ = 0;   // bytes a second the output reached when its reader was last the limit
  Decayed levels_[3];  // 6, 1, stored: input, seconds and output
};

}  // namespace korvane
