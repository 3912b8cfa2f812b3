// Following a detached run on the GPU host: the frames its follower sends
// (remote_commands.h), shown on the console as they arrive, and the
// connection made again, from the exact byte of the run's output file already
// shown, whenever
// it drops, for as long as the host stays out of reach no longer than a bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/tar_reader.h"
#include "base/result.h"
#include "host/remote_host.h"
#include "os/console.h"
#include "os/transfer_meter.h"

namespace korvane {

// How long the host may stay out of reach before the run is left to itself.
inline constexpr std::chrono::minutes kReconnectBound{10};

// One frame: its kind byte and its payload.
struct Frame {
  char kind = 0;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

// Cuts a byte stream into frames, however it is split into pieces, up to the
// fetched, lost or taken frame: what follows any of them is no frame. The
// results frame is followed by the results archive as it is, which is no
// frame either: the parser stops there until the bytes after it are taken.
class FrameParser {
 public:
  // The frames that the bytes complete, in order, ending with the fetched,
  // lost or taken frame once it has come, or with the results frame; an
  // error for a header that is no frame's (then the stream cannot be trusted
  // any further). Nothing while the bytes after a results frame wait to be
  // taken.
  Result<std::vector<Frame>> feed(std::string_view bytes);
  // After a results frame: the bytes fed after it, which begin the archive.
  // The next feed goes on with the frames after the archive's end.
  std::string takeRest();
  // Whether a frame has begun and not yet ended.
  bool midFrame() const { return !ended_ && !pending_.empty(); }

 private:
  std::string pending_;
  bool ended_ = false;  // the last frame has come
  bool raw_ = false;    // a results frame has come, the bytes after it not yet taken
};

// Where a followed run ended.
enum class FollowEnd {
  Finished,     // the program ended; status is its own exit status
  Interrupted,  // Ctrl-C
  OutOfReach,   // the host stayed out of reach past the bound
  Failed,       // the follower could not run there; status is its ssh's
  Lost,         // the run ended on the host without an exit status; status says so
  TakenOver,    // another korvane follows the run now; it goes on there
};

// The status and reason of a Lost run: its supervisor went without writing
// the program's end (killed, or the host rebooted), so nobody knows it.
inline constexpr int kExitRunLost = 70;
inline constexpr const char* kRunLostMessage =
    "the run ended on the GPU host without an exit status";

// How far the results archive that a session sends was read.
enum class ResultsRead {
  None,      // none came
  ToItsEnd,  // to the end of its gzip member, whatever FollowEvents::results made of it
  Stopped,   // FollowEvents::results stopped before that end, for a reason of its own
  Cut,       // the session's stream ended inside it (the connection broke, or the
             // host's fetch failed on the way): fetched again, it may come whole
};

struct FollowResult {
  FollowEnd end = FollowEnd::Failed;
  ExitStatus status;
  ExitStatus session;  // the last session's own ssh status
  // Interrupted while the host was out of reach: nothing more can be done there.
  bool unreachable = false;
  // The last session removed the run's files on the host, as
  // FollowEvents::fetched asked: the word went and the session ended well.
  // A session that broke after the word may or may not have removed them.
  bool removed = false;
  // The Ctrl-C carried to the host on the last session's input: 1, the stop
  // word (the program stopped there as a terminal's Ctrl-C does); 2, the kill
  // word too. After a session that then dropped, the run may still be going.
  int words = 0;
  // How far the last session's results archive was read.
  ResultsRead results = ResultsRead::None;
};

// The process's interrupts so far (os/interrupt): 0, 1, or 2 for two and more.
int processInterruptCount();

struct FollowSettings {
  std::chrono::milliseconds bound = kReconnectBound;
  // The waits between attempts: the first, doubled after each failed one, at
  // most the last.
  std::chrono::milliseconds firstWait{1000};
  std::chrono::milliseconds longestWait{15000};
  // The ports that every session forwards, the first and each one made again.
  std::vector<PortForward> forwards = {};
  // This korvane's word on the host (followCommand): the first session that
  // reaches it claims the run for it, the sessions after only follow while
  // no other korvane has claimed it since.
  std::string follower = {};
  // The interrupts so far, as processInterruptCount counts them: while a
  // session follows the run, the first two go to the host as words on its
  // input (FollowResult::words), and a session that ends without the
  // program's status after one is not made again (Interrupted).
  std::function<int()> interrupts = processInterruptCount;
  // Counts the bytes of the results archive as the session brings them;
  // none: not counted.
  TransferMeter* resultsMeter = nullptr;
};

// The attempts to reach a host again after a lost connection: the waits
// between them, and the bound on how long the host may stay out of reach.
class Reconnection {
 public:
  explicit Reconnection(const FollowSettings& settings) : settings_(settings) {}

  // An attempt reached the host: the outage, if there was one, is over.
  void reached() { since_.reset(); }
  // An attempt failed as a lost connection does. True when that begins an
  // outage.
  bool failed();
  // Whether the host is out of reach: an attempt failed since it was last
  // reached.
  bool outOfReach() const { return since_.has_value(); }

  enum class Next { Attempt, OutOfReach, Interrupted };
  // Waits before the next attempt, the wait doubled each time, and says
  // whether to make it: not once the outage has lasted past the bound, nor
  // after an interrupt (which is then spent).
  Next waitForNext();

 private:
  FollowSettings settings_;
  std::optional<std::chrono::steady_clock::time_point> since_;  // the outage's start
  std::chrono::milliseconds wait_{0};
};

// The upload that the run's first session unpacks before it starts the run,
// which saves the round trips of a session of its own.
struct FirstUpload {
  NativeFile archive = kNoFile;  // the gzip-compressed tar stream, read until its end
};

// What followRun tells its caller while the run goes on. The methods are
// called on the thread that reads the sessions' output and shows it, never
// on the caller's own, and never at the same time as each other; followRun
// has joined that thread before it returns, so what they set is the caller's
// again then.
class FollowEvents {
 public:
  virtual ~FollowEvents() = default;
  // The first session has unpacked the upload: called once, before any of
  // the run's output is shown; only with an upload.
  virtual void unpacked() {}
  // The program's exit status has come (exitCode, 128 + N for signal N), and
  // the session sends the results next. Called at most once, and not for a
  // Lost run, whose session sends no results (what is left of it is stopped
  // first).
  virtual void ended(int /*exitCode*/) {}
  // The results archive, which the session sends after ended(), read on this
  // thread straight from the session's stream: reads it to its end, unless
  // something fails first. The session goes on once the archive has been
  // read to its end, and ends at once when it stopped before
  // (FollowResult::results says which). Called at most once. By default the
  // archive is read and dropped.
  virtual void results(TarReader& archive);
  // The results archive has been read to its end (results()), and the host
  // says that its fetch succeeded: whether the session is to remove the
  // run's files on the host now (kRemoveWord), which the caller says only
  // once the results are merged. Called at most once, after results(); a
  // session that breaks before, or whose fetch failed (its ssh status says
  // how), does not call it.
  virtual bool fetched() { return false; }
  // How many bytes of the run's output file have been shown in all (the
  // offset of the next record, from which resumeRun goes on), called after
  // each piece of the stream that was read, whether it held output or not (a
  // hello comes after each second of silence).
  virtual void shown(std::uint64_t /*shownUpTo*/) {}
  // The connection was lost and is being made again: called on the caller's
  // own thread, between sessions, once each time the host goes out of reach,
  // after the program's unfinished lines were ended. The caller says so
  // where korvane's own lines go.
  virtual void reconnecting() {}
  // The first Ctrl-C went to the host as the stop word on the run's own
  // session, which goes on with the program's output while it stops: called
  // once a run, on the thread that writes the session's input, after the
  // program's unfinished lines were ended and with none of its output
  // written meanwhile; maybe while one of the others runs on the reader's.
  // The caller says so.
  virtual void stopping() {}
};

// Starts the run wrapper detached in runDir's files (unless it runs already)
// and follows it, the sessions after a greeted one only following: each
// session's standard input carries the upload (the first) and then the word
// that follows the results, so that the run, its results and the removal of
// its files take one session when nothing breaks. Its standard output to
// out, its errors to errors, and events told whenever the connection is lost
// and being made again. A line of the program's left unfinished on either
// stream is ended there before any line of korvane's own: that notice, the
// program's end, and followRun's return.
// A host that refuses for good (refusedForGood) is not tried again: Failed.
// A session that says another korvane follows the run now (settings.follower)
// ends it: TakenOver.
// With upload, the first session unpacks it first; a first session that ends
// before the upload was unpacked is not made again: the result is Failed, or
// Interrupted after Ctrl-C, with that session's ssh status. events, when
// given, hears of the unpacked upload, of each reconnection and of the
// program's end (its exit status, or the word that it has none: Lost), and
// says whether the session removes the run's files once the results have
// come. A removal word sent
// on a session that then breaks is not sent again on the next one (there is
// none after the results): result.removed is false, and the caller removes in
// a session of its own, as it does after a fetch made again.
// While a session follows the run (from its hello to the program's status),
// Ctrl-C does not end it: the first goes to the host as kStopWord on its
// input, the second as kKillWord (each once a run, and only on the session
// it came during); the program's output goes on coming as it stops, then
// its status and results on the same session. A session that ends without
// the status after a word is not made again: Interrupted, its words in the
// result, and the caller stops the run in sessions of its own.
FollowResult followRun(RemoteHost& host, const std::string& runDir, const std::string& wrapper,
                       Output& out, Output& errors, const FollowSettings& settings = {},
                       const FirstUpload* upload = nullptr, FollowEvents* events = nullptr);

// Follows a run that another korvane started, from the byte of its output
// file shown up to before (FollowEvents::shown), as followRun's sessions after
// the first do: the run is never started, and a run whose files have gone
// ends Lost.
FollowResult resumeRun(RemoteHost& host, const std::string& runDir, std::uint64_t from, Output& out,
                       Output& errors, const FollowSettings& settings = {},
                       FollowEvents* events = nullptr);

// The bound from the environment variable KORVANE_RECONNECT_SECONDS when it is
// set to a whole number of seconds (a setting for tests and experts),
// otherwise kReconnectBound.
std::chrono::milliseconds reconnectBound();

}  // namespace korvane
