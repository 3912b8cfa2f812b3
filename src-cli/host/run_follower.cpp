#include "host/run_follower.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/remote_commands.h"
#include "os/environment.h"
#include "os/interrupt.h"
#include "os/native_file.h"

namespace korvane {

namespace {

// The follower sends at most 64 KiB at a time; anything much larger is no frame.
constexpr std::size_t kLongestPayload = std::size_t{1} << 20;

bool knownKind(char kind) {
  return kind == kFrameHello || kind == kFrameOutput || kind == kFrameErrors ||
         kind == kFrameStatus || kind == kFrameLost || kind == kFrameResults ||
         kind == kFrameFetched || kind == kFrameTaken;
}

// An exit status in decimal, as the status frame carries it.
std::optional<int> exitCodeIn(const std::string& payload) {
  char* end = nullptr;
  long code = std::strtol(payload.c_str(), &end, 10);
  if (payload.empty() || *end != '\0' || code < 0 || code > 255) return std::nullopt;
  return static_cast<int>(code);
}

// Reads the archive's entries to its end, and drops them.
Status readToTheEnd(TarReader& archive) {
  for (;;) {
    Result<std::optional<TarEntry>> entry = archive.next();
    if (!entry) return Error{entry.error()};
    if (!*entry) return {};
  }
}

// What one connection's follower delivered.
struct Session {
  bool greeted = false;  // the follower answered: the host was reached
  std::optional<int> status;
  bool lost = false;   // the run ended on the host without an exit status
  bool taken = false;  // another korvane follows the run now
  ResultsRead results = ResultsRead::None;
  bool fetched = false;       // the whole results archive has come, and the fetch succeeded
  bool removalAsked = false;  // the word to remove went to the host
  std::string broken;         // why the stream could not be read, when it could not
  // The stream has ended, or cannot be trusted: what more comes is drained.
  bool over() const { return lost || taken || fetched || !broken.empty(); }
  // The results archive was left where it stopped: the stream is read no further.
  bool leftInside() const { return results == ResultsRead::Stopped || results == ResultsRead::Cut; }
};

// How often the session's input looks whether Ctrl-C has come.
constexpr std::chrono::milliseconds kInterruptLook{20};

// A session's standard input, written on a thread of its own as ssh takes
// it: the upload's archive when the session carries one; while the run is
// followed, the stop and kill words for the first two interrupts; then the
// word that follows the results, or none, then its end.
class SessionInput {
 public:
  // Copies archive (kNoFile: none) into to; interrupts counts them, and
  // stopping runs once, just before the stop word goes.
  SessionInput(NativeFile archive, UniqueFile to, const std::function<int()>& interrupts,
               std::function<void()> stopping)
      : to_(std::move(to)), interrupts_(interrupts), stopping_(std::move(stopping)) {
    try {
      thread_ = std::thread([this, archive] { write(archive); });
    } catch (const std::system_error& e) {
      failed_ = std::string("cannot start the session's input: ") + e.what();
    }
  }
  SessionInput(const SessionInput&) = delete;
  SessionInput& operator=(const SessionInput&) = delete;
  // Ends the input without a word, if none was given, once the archive is
  // through (or its copy failed).
  ~SessionInput() {
    carryWords(false);
    answer(false);
    if (thread_.joinable()) thread_.join();
  }

  // Why the input could not be written; empty when it can.
  const std::string& failed() const { return failed_; }

  // Waits until the archive has been read to its end (or its copy failed),
  // so that its file may be closed.
  void waitForArchive() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return copied_; });
  }

  // Whether the first two interrupts go to the host as words from now on
  // (the run is followed) rather than stopping the session's ssh.
  void carryWords(bool carry) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (carrying_ == carry) return;
      carrying_ = carry;
    }
    carryInterruptsAsWords(carry);
    changed_.notify_all();
  }

  // How many interrupts went as words: 0, 1 (the stop) or 2 (the kill too).
  int said() {
    std::lock_guard<std::mutex> lock(mutex_);
    return said_;
  }

  // The word after the results: kRemoveWord when remove, otherwise none; the
  // input ends then. Only the first answer counts.
  void answer(bool remove) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (answered_) return;
      answered_ = true;
      remove_ = remove;
    }
    changed_.notify_all();
  }

 private:
  void write(NativeFile archive) {
    bool open = true;
    char buffer[65536];
    for (std::int64_t n;
         archive != kNoFile && open && (n = readSome(archive, buffer, sizeof buffer)) > 0;) {
      open = static_cast<bool>(writeAll(to_.get(), buffer, static_cast<std::size_t>(n)));
    }
    std::unique_lock<std::mutex> lock(mutex_);
    copied_ = true;
    changed_.notify_all();
    while (!answered_) {
      const int due = carrying_ ? std::min(interrupts_(), 2) : said_;
      if (due <= said_) {
        changed_.wait_for(lock, kInterruptLook);
        continue;
      }
      std::string words;
      for (int word = said_ + 1; word <= due; ++word) {
        words += std::string(word == 1 ? kStopWord : kKillWord) + "\n";
      }
      const bool first = said_ == 0;
      said_ = due;
      lock.unlock();
      // Said before the word goes, so that the program's output as it stops
      // comes after it.
      if (first && stopping_) stopping_();
      open = open && static_cast<bool>(writeAll(to_.get(), words.data(), words.size()));
      lock.lock();
    }
    const std::string word = std::string(kRemoveWord) + "\n";
    if (remove_ && open) static_cast<void>(writeAll(to_.get(), word.data(), word.size()));
    to_.reset();
  }

  UniqueFile to_;
  const std::function<int()>& interrupts_;
  const std::function<void()> stopping_;
  std::string failed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool copied_ = false;
  bool carrying_ = false;
  int said_ = 0;
  bool answered_ = false;
  bool remove_ = false;
  std::thread thread_;
};

// How much of the run's output has been shown. The session's reader and its
// input (which says that the run is being stopped) share the lines' state
// under the mutex.
struct Shown {
  std::uint64_t upTo = 0;             // the bytes of the output file's records
  bool lineOpen[2] = {false, false};  // standard output, standard error: the last byte shown
                                      // was no line feed
  std::mutex mutex;
};

// Ends the lines that the program left unfinished, then runs say (when
// given), which says a line of korvane's, with none of the program's output
// between.
void endLines(Shown& shown, Output& out, Output& errors, const std::function<void()>& say = {}) {
  std::lock_guard<std::mutex> lock(shown.mutex);
  Output* streams[] = {&out, &errors};
  for (int i = 0; i < 2; ++i) {
    if (shown.lineOpen[i]) streams[i]->write("\n");
    shown.lineOpen[i] = false;
  }
  if (say) say();
}

// The most read from the session's stream at a time: the results archive
// comes in reads this large.
constexpr std::size_t kReadSize = 256 * 1024;

// Reads a session's frames from the pipe until its end, shows the outputs and
// counts their bytes; with events, unpacking tells it on the first hello, and
// it is told once the status has come, reads the results archive that
// follows the results frame, and is told once the fetched frame has come,
// answering input with its word.
class SessionReader {
 public:
  SessionReader(NativeFile from, Shown& shown, Output& out, Output& errors, bool unpacking,
                FollowEvents* events, SessionInput& input, TransferMeter* meter)
      : from_(from),
        shown_(shown),
        out_(out),
        errors_(errors),
        unpacking_(unpacking),
        events_(events),
        input_(input),
        meter_(meter) {}

  // Reads to the stream's end, or until the results could not be read;
  // the input ends then, unless a word went.
  Session read() {
    for (std::int64_t n;
         !session_.leftInside() && (n = readSome(from_, buffer_.data(), buffer_.size())) > 0;) {
      // Drained, not looked at, once the stream is over.
      if (!session_.over()) take(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
      if (session_.over() || session_.leftInside()) input_.answer(false);
      if (events_) events_->shown(shown_.upTo);
    }
    input_.answer(false);
    return session_;
  }

 private:
  // Feeds bytes to the parser and acts on the frames they complete.
  void take(std::string_view bytes) {
    Result<std::vector<Frame>> frames = parser_.feed(bytes);
    if (!frames) {
      session_.broken = frames.error();
      return;
    }
    for (const Frame& frame : *frames) {
      act(frame);
      if (session_.over() || session_.leftInside()) return;
    }
  }

  void act(const Frame& frame) {
    if (frame.kind == kFrameHello) {
      if (!session_.greeted && unpacking_ && events_) {
        // The host has the whole archive: once its copy is through, its
        // file is the caller's again.
        input_.waitForArchive();
        events_->unpacked();
      }
      session_.greeted = true;
      // The run is followed: Ctrl-C goes to the host on the input.
      if (!session_.status) input_.carryWords(true);
    } else if (frame.kind == kFrameOutput || frame.kind == kFrameErrors) {
      const int stream = frame.kind == kFrameOutput ? 0 : 1;
      std::lock_guard<std::mutex> lock(shown_.mutex);
      (stream == 0 ? out_ : errors_).write(frame.payload);
      shown_.upTo += outputRecordSize(frame.payload.size());
      if (!frame.payload.empty()) shown_.lineOpen[stream] = frame.payload.back() != '\n';
    } else if (frame.kind == kFrameLost) {
      session_.lost = true;
    } else if (frame.kind == kFrameTaken) {
      session_.taken = true;
    } else if (frame.kind == kFrameStatus && !session_.status) {
      // The program has ended: Ctrl-C stops the results' transfer again.
      input_.carryWords(false);
      session_.status = exitCodeIn(frame.payload);
      if (!session_.status) {
        session_.broken = "the run's exit status is no number: " + frame.payload;
      } else if (events_) {
        endLines(shown_, out_, errors_);
        events_->ended(*session_.status);
      }
    } else if (frame.kind == kFrameResults && session_.status &&
               session_.results == ResultsRead::None && frame.payload.empty()) {
      readResults();
    } else if (frame.kind == kFrameFetched && session_.results == ResultsRead::ToItsEnd &&
               frame.payload.empty()) {
      session_.fetched = true;
      session_.removalAsked = events_ && events_->fetched();
      input_.answer(session_.removalAsked);
    } else {
      session_.broken = "the follower's stream holds a frame out of its place";
    }
  }

  // The results archive, read from the bytes after its frame and then from
  // the stream, each piece counted; the frames after its end are taken then.
  void readResults() {
    const std::string first = parser_.takeRest();
    bool firstGiven = first.empty();
    bool streamEnded = false;
    TarReader archive([&]() -> Result<std::string_view> {
      std::string_view piece = first;
      if (firstGiven) {
        std::int64_t n = readSome(from_, buffer_.data(), buffer_.size());
        streamEnded = n <= 0;
        if (n < 0) return fail("cannot read the session's output");
        piece = std::string_view(buffer_.data(), static_cast<std::size_t>(n));
      }
      firstGiven = true;
      if (meter_) meter_->moved += piece.size();
      return piece;
    });
    if (events_) {
      events_->results(archive);
    } else {
      static_cast<void>(readToTheEnd(archive));
    }
    // The source is asked past the member only when it has not ended: a
    // stream that ended held none or part of one.
    session_.results = streamEnded             ? ResultsRead::Cut
                       : archive.memberEnded() ? ResultsRead::ToItsEnd
                                               : ResultsRead::Stopped;
    if (session_.results != ResultsRead::ToItsEnd) return;
    // What followed the member in its last piece was counted with it.
    if (meter_) meter_->moved -= archive.rest().size();
    take(archive.rest());
  }

  NativeFile from_;
  Shown& shown_;
  Output& out_;
  Output& errors_;
  bool unpacking_;
  FollowEvents* events_;
  SessionInput& input_;
  TransferMeter* meter_;
  Session session_;
  FrameParser parser_;
  std::vector<char> buffer_ = std::vector<char>(kReadSize);
};

}  // namespace

void FollowEvents::results(TarReader& archive) {
  static_cast<void>(readToTheEnd(archive));
}

Result<std::vector<Frame>> FrameParser::feed(std::string_view bytes) {
  if (ended_ || raw_) return std::vector<Frame>{};
  pending_.append(bytes);
  std::vector<Frame> frames;
  std::size_t at = 0;
  for (;;) {
    std::size_t lineEnd = pending_.find('\n', at);
    if (lineEnd == std::string::npos) {
      // A header is one byte and at most seven digits.
      if (pending_.size() - at > 8) return fail("the follower's stream is garbled");
      break;
    }
    char kind = pending_[at];
    std::string_view digits(pending_.data() + at + 1, lineEnd - at - 1);
    if (!knownKind(kind) || digits.empty() || digits.size() > 7 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return fail("the follower's stream is garbled");
    }
    std::size_t length = std::stoul(std::string(digits));
    if (length > kLongestPayload) return fail("the follower's stream is garbled");
    if (pending_.size() - lineEnd - 1 < length) break;
    frames.push_back({kind, pending_.substr(lineEnd + 1, length)});
    at = lineEnd + 1 + length;
    if (kind == kFrameFetched || kind == kFrameLost || kind == kFrameTaken) {
      ended_ = true;
      break;
    }
    if (kind == kFrameResults) {
      raw_ = true;
      break;
    }
  }
  pending_.erase(0, at);
  return frames;
}

std::string FrameParser::takeRest() {
  raw_ = false;
  return std::exchange(pending_, {});
}

bool Reconnection::failed() {
  if (since_) return false;
  since_ = std::chrono::steady_clock::now();
  wait_ = settings_.firstWait;
  return true;
}

Reconnection::Next Reconnection::waitForNext() {
  auto left = settings_.bound - std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - *since_);
  if (left <= std::chrono::milliseconds::zero()) return Next::OutOfReach;
  if (waitForInterrupt(std::min(wait_, left))) return Next::Interrupted;
  wait_ = std::min(wait_ * 2, settings_.longestWait);
  return Next::Attempt;
}

namespace {

// The sessions of followRun and resumeRun, from the offset in shown;
// started: the run has been started before, so that every session only
// follows.
FollowResult follow(RemoteHost& host, const std::string& runDir, const std::string& wrapper,
                    Shown& shown, Output& out, Output& errors, const FollowSettings& settings,
                    const FirstUpload* upload, FollowEvents* events, bool started) {
  Reconnection reconnection(settings);
  bool claimed = false;  // a session has reached the host, and claimed the run
  for (;;) {
    Result<Pipe> made = makePipe();
    if (!made) return {FollowEnd::Failed, {false, -1, made.error()}, {}};
    Pipe pipe = std::move(*made);
    Result<Pipe> words = makePipe();
    if (!words) return {FollowEnd::Failed, {false, -1, words.error()}, {}};
    SessionInput input(upload ? upload->archive : kNoFile, std::move(words->write),
                       settings.interrupts, [&] {
                         endLines(shown, out, errors, [&] {
                           if (events) events->stopping();
                         });
                       });
    if (!input.failed().empty()) return {FollowEnd::Failed, {false, -1, input.failed()}, {}};
    // The command is made before the reader starts, which moves the offset
    // on as the output arrives.
    const std::string follower = claimed ? settings.follower : claimingFollower(settings.follower);
    const std::string command =
        upload    ? uploadAndStartCommand(runDir, wrapper, settings.follower, stopGrace())
        : started ? followCommand(runDir, shown.upTo, follower, stopGrace())
                  : startAndFollowCommand(runDir, wrapper, shown.upTo, follower, stopGrace());
    Session session;
    std::thread reader([&] {
      session = SessionReader(pipe.read.get(), shown, out, errors, upload != nullptr, events, input,
                              settings.resultsMeter)
                    .read();
      // ssh sees its reader gone when the reading stopped early.
      pipe.read.reset();
    });
    ExitStatus ssh =
        host.run(command, RemoteWiring::StreamInOutWiring, {words->read.get(), pipe.write.get()},
                 OnInterrupt::Words, settings.forwards);
    // The input's writer sees its reader gone, and the reader the end, once
    // ssh, the other holder of each, has gone too.
    words->read.reset();
    pipe.write.reset();
    reader.join();
    // The archive has been read: the sessions after the first only follow.
    const bool unpacking = upload && !session.greeted;
    upload = nullptr;
    started = started || session.greeted;
    claimed = claimed || session.greeted;

    const int said = input.said();
    if (session.status) {
      return {FollowEnd::Finished,
              {true, *session.status, ""},
              ssh,
              false,
              session.removalAsked && ssh.ok(),
              said,
              session.results};
    }
    if (session.lost) return {FollowEnd::Lost, {true, kExitRunLost, kRunLostMessage}, ssh};
    if (session.taken) return {FollowEnd::TakenOver, ssh, ssh};
    if (session.greeted) reconnection.reached();
    if (said > 0 || settings.interrupts() > 0) {
      return {FollowEnd::Interrupted, ssh, ssh, reconnection.outOfReach(), false, said};
    }
    if (!session.broken.empty()) return {FollowEnd::Failed, {true, 1, session.broken}, ssh};
    if (unpacking) return {FollowEnd::Failed, ssh, ssh};
    // ssh's own failure is a connection that failed or broke; any other end
    // without a status is the follower's, which another try would not mend,
    // as it would not mend a host that refuses for good.
    if (!connectionFailed(ssh) || refusedForGood(ssh)) return {FollowEnd::Failed, ssh, ssh};

    if (reconnection.failed()) {
      endLines(shown, out, errors);
      if (events) events->reconnecting();
    }
    switch (reconnection.waitForNext()) {
      case Reconnection::Next::OutOfReach:
        return {FollowEnd::OutOfReach, ssh, ssh};
      case Reconnection::Next::Interrupted:
        return {FollowEnd::Interrupted, ssh, ssh, true};
      case Reconnection::Next::Attempt:
        break;
    }
  }
}

}  // namespace

FollowResult followRun(RemoteHost& host, const std::string& runDir, const std::string& wrapper,
                       Output& out, Output& errors, const FollowSettings& settings,
                       const FirstUpload* upload, FollowEvents* events) {
  Shown shown;
  FollowResult result =
      follow(host, runDir, wrapper, shown, out, errors, settings, upload, events, false);
  endLines(shown, out, errors);
  return result;
}

FollowResult resumeRun(RemoteHost& host, const std::string& runDir, std::uint64_t from, Output& out,
                       Output& errors, const FollowSettings& settings, FollowEvents* events) {
  Shown shown;
  shown.upTo = from;
  FollowResult result =
      follow(host, runDir, "", shown, out, errors, settings, nullptr, events, true);
  endLines(shown, out, errors);
  return result;
}

int processInterruptCount() {
  return interruptedAgain() ? 2 : interrupted() ? 1 : 0;
}

std::chrono::milliseconds reconnectBound() {
  return secondsSetting("KORVANE_RECONNECT_SECONDS").value_or(kReconnectBound);
}

}  // namespace korvane
