#include "run/driver.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "host/remote_cleanup.h"
#include "host/remote_commands.h"
#include "os/files.h"
#include "os/interrupt.h"
#include "os/local_port.h"
#include "os/transfer_meter.h"
#include "results/live_sync.h"
#include "results/results_fetch.h"
#include "run/attach.h"
#include "run/command_line.h"
#include "run/entry_command.h"
#include "run/line_ends.h"
#include "run/missing_tool.h"
#include "run/run_record.h"
#include "ui/status_line.h"
#include "ui/usage.h"
#include "upload/archive_producer.h"

namespace korvane {

int exitStatus(const RunOutcome& outcome) {
  switch (outcome.outcome) {
    case Outcome::Succeeded:
      return 0;
    case Outcome::ProgramStatus:
      return outcome.programStatus;
    case Outcome::Usage:
      return 1;
    case Outcome::NoService:
      return 69;
    case Outcome::RunLost:
      return 70;
    case Outcome::ResultsMissing:
      return 74;
    case Outcome::OutOfReach:
    case Outcome::TakenOver:
      return 75;
    case Outcome::NotLoggedIn:
      return 77;
    case Outcome::Interrupted:
      return 130;
    case Outcome::HostFailed:
      break;
  }
  return 255;
}

namespace {

class ProcessInterrupts : public Interrupts {
 public:
  void catchAll() override {
    ignoreBrokenPipes();
    catchInterrupts();
  }
  bool interrupted() override { return korvane::interrupted(); }
  bool interruptedAgain() override { return korvane::interruptedAgain(); }
  bool sessionEnding() override { return korvane::sessionEnding(); }
  void exitAtOnce(bool atOnce) override { setExitOnInterrupt(atOnce); }
};

}  // namespace

Interrupts& processInterrupts() {
  static ProcessInterrupts interrupts;
  return interrupts;
}

std::chrono::milliseconds liveSyncInterval() {
  return sharesConnections() ? kSyncIntervalShared : kSyncIntervalUnshared;
}

namespace {

constexpr RunOutcome kHostFailed{Outcome::HostFailed};
constexpr RunOutcome kInterrupted{Outcome::Interrupted};
// What to do about a missing or rejected token: the token file's name follows.
constexpr const char* kTokenAdvice =
    "Save the bearer token that the service issued for your account in ";

// The line shown once when the results' connection broke and is made again.
constexpr const char* kFetchAgainNotice =
    "The connection to the GPU host was lost while the results came; fetching them again...\n";

// How long a run interrupted while its host was out of reach gives the host
// to answer again before the run is left there.
constexpr std::chrono::seconds kReachLimit{2};

// Why a remote invocation failed: its own reason when it gave one, otherwise
// the host's account of its status.
std::string whyFailed(RemoteHost& host, const ExitStatus& status) {
  return status.started && !connectionFailed(status) && !status.error.empty()
             ? status.error
             : host.explainFailure(status);
}

// The exit status of the remote program, or of the ssh that could not start.
RunOutcome programEnded(const ExitStatus& status) {
  return status.started ? RunOutcome{Outcome::ProgramStatus, status.code} : kHostFailed;
}

// Where a run ended in the follower, and why, when it failed.
struct Followed {
  FollowResult result;
  std::string failure;       // why the run failed, when it did
  bool interrupted = false;  // Ctrl-C or the end of the session during the run
  bool leftRunning = false;  // the program may still run on the host
  bool unreachable = false;  // interrupted while the host was, and is, out of reach
};

// Step 5 as it goes. When the program ended in a session that sends the
// results right after its exit status, the step's line starts then and the
// merge runs on the thread that follows the run, as the archive comes;
// otherwise the results step starts the line and fetches the results in a
// session of their own.
struct ResultsStep {
  TransferMeter meter;
  MergeOptions options;
  MergeReport report;
  UploadManifest retryBase;  // the base of a fetch made again after one cut short
  std::optional<Progress> line;
  std::optional<ResultsMerge> merge;  // a fetch in a session of its own
  // The merge's end, when the run's own session sent the archive; and
  // whether the session said the host's fetch succeeded after it, before it
  // removes the run's files.
  std::optional<Status> inSession;
  bool whole = false;
  bool dropped = false;  // the last fetch may come whole when made again
};

// One run of the command, a method per step.
class Run {
 public:
  Run(const CommandLine& line, const HostFactory& makeHost, const RunWorld& world,
      const Display& display)
      : line_(line),
        makeHost_(makeHost),
        world_(world),
        out_(*world.out),
        display_(display),
        missing_(*world.errors) {}

  // The closing line of a run that asked for a ticket: its whole time since
  // start, and the balance when the service sent one.
  void close(ClockTime start) {
    if (!ticketAsked_) return;
    double seconds = std::chrono::duration<double>(world_.clock->now() - start).count();
    std::optional<double> balance;
    if (ticket_.BalanceGiven) balance = ticket_.UserBalance;
    say(closingText(seconds, balance));
  }

  RunOutcome go() {
    Result<FileInfo> status = fileStatus(target(), true);
    if (status) {
      absolute_ = absolutePath(target());
      isFolder_ = status->kind == EntryKind::Folder;
      localTarget_ = isFolder_ ? absolute_ : parentFolder(absolute_);
      mentionRunsLeftIn(world_.home, localTarget_, *display_.lines);
    }
    if (!readToken() || !keyPresent()) return {Outcome::NotLoggedIn};
    choosePorts();
    if (std::optional<RunOutcome> refused = authenticate()) return *refused;
    host_ = makeHost_(ticket_);
    if (status) return workspace(*status);
    return direct();
  }

  // korvane --attach: the recorded run rejoined where its output was left
  // off, then its results merged and its files removed as at the end of the
  // run that started it. No ticket is asked for: the record has the host, and
  // the token, read afresh when there is one, only goes with the report.
  RunOutcome attach(const RunRecord& record) {
    if (Result<std::string> token = getJWT(world_.home)) token_ = *token;
    ticket_.Host = record.host;
    ticket_.SSHPort = record.port;
    host_ = makeHost_(ticket_);
    runDir_ = record.runDir;
    localTarget_ = record.localTarget;
    sent_ = record.sent;
    mergeOptions(runDir_.substr(runDir_.rfind('_') + 1), record.targetIsFile);
    shown_ = savedShown_ = record.shown;
    syncedAt_ = record.syncedAt;
    recorded_ = true;
    say("Rejoining the run " + runName(runDir_) + " on the GPU host " + hostAndPort() +
        ", its output from byte " + std::to_string(shown_) + " on\n");
    interrupts().exitAtOnce(false);
    say(openingBanner());
    Events events(*this, nullptr);
    Followed followed;
    StatusLine status(display_, *world_.clock, out_, missing_);
    status_ = &status;
    // The run began before this korvane did (by this machine's clock, which
    // may have been set since: never in the future, nor decades back).
    const auto ranFor = std::chrono::seconds(std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::time(nullptr)) - record.startedAt, 0, 1'000'000'000));
    status.begin(world_.clock->now() - ranFor);
    startLiveSync();
    followed.result = resumeRun(host(), runDir_, shown_, status.output(), status.errors(),
                                followSettings(), &events);
    endFollow(status);
    afterFollow(followed);
    return afterTheRun(followed);
  }

 private:
  const std::string& target() const { return line_.words[0]; }
  // The arguments after the target.
  std::vector<std::string> programArgs() const {
    return {line_.words.begin() + 1, line_.words.end()};
  }
  std::string korvaneFile(const char* name) const { return joinPath(sshFolder(world_.home), name); }
  RemoteHost& host() { return *host_; }
  Interrupts& interrupts() { return *world_.interrupts; }
  bool interrupted() { return interrupts().interrupted(); }
  bool interruptedAgain() { return interrupts().interruptedAgain(); }

  Progress progress(Step step, const std::string& label) {
    return newProgress(step, label, display_, *world_.clock);
  }

  // One of korvane's own lines, or one in red about a failure; while the run
  // is followed, after its status line is erased.
  void say(const std::string& text) { show(*display_.lines, styled(text, display_)); }
  void warn(const std::string& text) { show(*display_.failures, styled(text, display_)); }
  void show(Output& to, const std::string& text) {
    if (status_) {
      status_->say(to, text);
    } else {
      to.write(text);
    }
  }

  // A line of korvane's own about what went wrong before the steps, on the
  // error output.
  void complain(const std::string& line) { world_.errors->write("korvane: " + line + "\n"); }

  // The user's token; false, having said why and what to do, when there is none.
  bool readToken() {
    Result<std::string> token = getJWT(world_.home);
    if (token) {
      token_ = *token;
      return true;
    }
    const std::string file = korvaneFile(".kv_token");
    if (token.error() != kNotLoggedIn) {
      complain(token.error());
    } else if (fileStatus(file, false)) {
      complain("not logged in: the token file " + file + " is empty");
    } else {
      complain("not logged in: no token in " + file);
    }
    world_.errors->write(kTokenAdvice + file + " and run the command again.\n");
    return false;
  }

  // Whether the ssh key is there; false, having said where it goes, when it
  // is not: better now than after a ticket was spent.
  bool keyPresent() {
    const std::string key = korvaneFile(".kv_ident");
    if (fileStatus(key, true)) return true;
    complain("no ssh key at " + key);
    world_.errors->write(
        "Save there the ssh private key that goes with your account (readable by you "
        "alone) and run the command again.\n");
    return false;
  }

  // The ports to forward: each one that can be listened on here. Another is
  // named in a line, and the run goes on without it.
  void choosePorts() {
    for (const PortForward& forward : line_.forwards) {
      if (std::optional<std::string> why = localPortRefusal(forward.local)) {
        complain("local port " + std::to_string(forward.local) + " cannot be forwarded (" + *why +
                 "); the run goes on without it");
      } else {
        forwards_.push_back(forward);
      }
    }
  }

  // One plain line for each port forwarded: where to reach it here.
  void sayForwards() {
    for (const PortForward& forward : forwards_) {
      say("The GPU host's port " + std::to_string(forward.remote) +
          " is at http://localhost:" + std::to_string(forward.local) + "\n");
    }
  }

  // How the run is followed: the world's reconnection, with the ports, the
  // run's interrupts and the results' meter.
  FollowSettings followSettings() {
    FollowSettings settings = world_.follow;
    settings.forwards = forwards_;
    settings.interrupts = [this] { return interruptedAgain() ? 2 : interrupted() ? 1 : 0; };
    settings.resultsMeter = &results_.meter;
    return settings;
  }

  // Step 1: the ticket; the outcome, on the step's line, when there is no
  // usable one.
  std::optional<RunOutcome> authenticate() {
    ticketAsked_ = true;
    Progress step = progress(Step::Authenticating, "Authenticating");
    Result<TicketAnswer> got = requestTicket(token_, world_.transport);
    if (!got) {
      step.fail("No GPU ticket: " + got.error());
      return RunOutcome{Outcome::NoService};
    }
    ticket_ = got->ticket;
    if (std::optional<TicketRefusal> refused = refusedTicket(*got)) {
      step.fail(refused->why);
      if (!refused->tokenRejected) return RunOutcome{Outcome::NoService};
      world_.errors->write(kTokenAdvice + korvaneFile(".kv_token") +
                           " and run the command again.\n");
      return RunOutcome{Outcome::NotLoggedIn};
    }
    step.finish(connectedMessage(ticket_.UserBalance));
    return std::nullopt;
  }

  // Steps 2 to 6 for a local file or folder.
  RunOutcome workspace(const FileInfo& status) {
    const std::string suffix = randomSuffix();
    runDir_ = remoteRunDir(static_cast<std::int64_t>(std::time(nullptr)), suffix);
    mergeOptions(suffix, !isFolder_);
    if (!context(status)) return kHostFailed;
    Followed followed;
    if (std::optional<RunOutcome> failed = uploadAndFollow(followed)) return *failed;
    return afterTheRun(followed);
  }

  // Steps 5 and 6 once the follower has ended, for a run started here or
  // rejoined.
  RunOutcome afterTheRun(const Followed& followed) {
    const FollowResult& result = followed.result;
    if (result.end == FollowEnd::TakenOver) {
      // The other korvane merges and cleans up: nothing is touched here.
      warn("Another korvane took over following the run " + runName(runDir_) + " on the GPU host " +
           hostAndPort() + "; this one leaves it to that one (get it back " +
           "with: " + attachCommand(runName(runDir_)) + ")\n");
      return {Outcome::TakenOver};
    }
    if (result.end == FollowEnd::OutOfReach) {
      return leaveToTheHost("stayed out of reach for " +
                                std::to_string(seconds(world_.follow.bound)) +
                                " s; the program is still running there",
                            {Outcome::OutOfReach});
    }
    if (followed.unreachable) {
      return leaveToTheHost(
          "was out of reach when the run was interrupted; the program may "
          "still be running there",
          kInterrupted);
    }
    if (interruptedAgain()) return killAndLeave();
    // A host that refuses for good would refuse the fetch too.
    bool fetched = !refusedForGood(result.status) && fetchResults(followed);
    if (interruptedAgain()) return killAndLeave();
    return finish(followed, fetched);
  }

  // Step 2: the archive starts on its way; false, on the step's line, when
  // it cannot.
  bool context(const FileInfo& status) {
    Progress step = progress(Step::SyncingContext, "Syncing Local Context");
    if (std::optional<std::string> why = windowsLineEndsRefusal(
            absolute_, isFolder_, entryCommand(absolute_, isFolder_, {}, ""))) {
      step.fail(*why);
      return false;
    }
    Result<IgnoreRules> ignore = uploadIgnoreRules(status, absolute_);
    if (!ignore) {
      step.fail(ignore.error());
      return false;
    }
    ArchiveOptions options;
    options.ignore = std::move(*ignore);
    options.meter = &uploaded_;
    Result<std::unique_ptr<ArchiveProducer>> started =
        ArchiveProducer::start(status, absolute_, std::move(options));
    if (!started) {
      step.fail(started.error());
      return false;
    }
    producer_ = std::move(*started);
    step.finish("Context Ready");
    return true;
  }

  // What the follower tells the run: step 3 ends with the unpacked upload,
  // and step 5 begins with the program's end.
  class Events : public FollowEvents {
   public:
    // upload: step 3's line, which the unpacked upload ends; none for a run
    // rejoined.
    Events(Run& run, Progress* upload) : run_(run), upload_(upload) {}
    void unpacked() override {
      unpackedSeen = true;
      // The host has read the whole archive, so the producer and its
      // manifest are done.
      run_.producer_->finish();
      run_.recordRun();
      upload_->finish("Uploaded");
      run_.sayForwards();
      run_.say(openingBanner());
      run_.status_->begin(run_.world_.clock->now());
      run_.startLiveSync();
    }
    void shown(std::uint64_t shownUpTo) override { run_.noteShown(shownUpTo); }
    void reconnecting() override {
      run_.warn("The connection to the GPU host was lost; reconnecting...\n");
    }
    void stopping() override { run_.sayStopping(); }
    void ended(int exitCode) override {
      exitCode_ = exitCode;
      static_cast<void>(run_.sent());
      run_.status_->end();
      run_.say(closingBanner());
      run_.resultsLine();
    }
    void results(TarReader& archive) override {
      ResultsStep& results = run_.results_;
      results.inSession =
          mergeResults(archive, run_.sent(), run_.localTarget_, results.options, results.report);
    }
    // The session removes the run's files once every entry of the results is
    // here (after a Ctrl-C that stopped the program there too), unless Ctrl-C
    // came twice.
    bool fetched() override {
      ResultsStep& results = run_.results_;
      results.whole = true;
      bool remove = *results.inSession && allPlaced(results.report) && !run_.interruptedAgain();
      // A run that went well is reported while the session removes its
      // files, so that neither waits for the other's round trip.
      if (remove && exitCode_ == 0 && !run_.interrupted()) run_.startReport(true);
      return remove;
    }
    bool unpackedSeen = false;

   private:
    Run& run_;
    int exitCode_ = -1;  // the program's, once ended() has come
    Progress* upload_;
  };

  // How the results merge: the run's mark on the copies it keeps beside local
  // entries, and whether the target was a single file.
  void mergeOptions(const std::string& suffix, bool besideFile) {
    results_.options.runId = suffix;
    results_.options.besideFile = besideFile;
    results_.options.presentList = presentListName(runDir_);
  }

  // The merge's base: what the upload sent, and what the live syncs placed
  // since. Asking for it ends the live syncs.
  const UploadManifest& sent() {
    if (live_) return live_->finish();
    return producer_ ? producer_->finish() : sent_;
  }

  // The follow is over: no live sync outlasts it (the end's merge has the
  // last word, and the syncs write on the status line), then the status line
  // goes.
  void endFollow(StatusLine& status) {
    static_cast<void>(sent());
    status.end();
    status_ = nullptr;
  }

  // Results while the run goes on, unless they are off: from the base so far,
  // each sync kept in the record and shown on the status line. Started once
  // the status line is up.
  void startLiveSync() {
    if (!line_.liveSync || !world_.liveSync) return;
    const UploadManifest& base = sent();
    live_.emplace(host(), runDir_, base, localTarget_, results_.options, *world_.liveSync,
                  &synced_);
  }

  // What each live sync placed: the base kept in the record, so that a
  // later attach merges as this run would, and a conflict told at once.
  class Synced : public LiveSyncEvents {
   public:
    explicit Synced(Run& run) : run_(run) {}
    void merged(const UploadManifest& base, const MergeReport& report, std::uint64_t files,
                std::uint64_t bytes) override {
      run_.syncedAt_ = static_cast<std::int64_t>(std::time(nullptr));
      if (run_.recorded_) {
        static_cast<void>(
            writeSyncedBase(run_.world_.home, runName(run_.runDir_), base, run_.syncedAt_));
      }
      if (run_.status_) run_.status_->setNote(syncedText(files, bytes));
      MergeReport told;
      told.beside = report.beside;
      told.besideTotal = report.besideTotal;
      run_.say(mergeReportLines(told));
    }

   private:
    Run& run_;
  };

  // The record of the run on this machine, written once the upload is in
  // place, so that a korvane started later can rejoin it. A run without one
  // goes on; only the way back is missing.
  void recordRun() {
    RunRecord record{ticket_.Host, ticket_.SSHPort, runDir_,
                     localTarget_, !isFolder_,      static_cast<std::int64_t>(std::time(nullptr)),
                     sent()};
    Status written = writeRunRecord(world_.home, record);
    recorded_ = written.ok();
    if (!written) warn("korvane cannot keep a record of this run: " + written.error() + "\n");
  }

  // The output shown so far, kept in the record at most once a second.
  void noteShown(std::uint64_t shown) {
    shown_ = shown;
    if (world_.clock->now() - savedAt_ >= std::chrono::seconds(1)) saveShown();
  }

  void saveShown() {
    if (!recorded_ || shown_ == savedShown_) return;
    savedAt_ = world_.clock->now();
    if (writeShownOffset(world_.home, runName(runDir_), shown_)) {
      savedShown_ = shown_;
    }
  }

  // The run is over here: nothing of it is left on the host.
  void forgetRun() {
    if (recorded_) removeRunRecord(world_.home, runName(runDir_));
    recorded_ = false;
  }

  // Whether the host says that the run's files have gone.
  bool goneFromHost() {
    ExitStatus probe =
        host().run(probeRunCommand(runDir_), RemoteWiring::SilentWiring, {}, OnInterrupt::Finish);
    return probe.started && probedRun(probe.code) == ProbedRun::Gone;
  }

  // The line that names the way back to a run left on its host.
  std::string wayBack() const {
    return recorded_ ? "; rejoin it with: " + attachCommand(runName(runDir_)) : "";
  }

  // Steps 3 and 4: the upload's own session unpacks it, starts the run and
  // follows it. An outcome when the upload failed.
  std::optional<RunOutcome> uploadAndFollow(Followed& followed) {
    {
      Progress step =
          newProgress(Step::Uploading, "Uploading to GPU", uploaded_, display_, *world_.clock);
      // From here on a remote folder may exist, so Ctrl-C lets the run remove it.
      interrupts().exitAtOnce(false);
      Events events(*this, &step);
      FirstUpload upload{producer_->archive()};
      StatusLine status(display_, *world_.clock, out_, missing_);
      status_ = &status;
      followed.result =
          followRun(host(), runDir_,
                    runWrapper(runDir_, entryCommand(absolute_, isFolder_, programArgs(),
                                                     runFile(runDir_, RunFile::Converted))),
                    status.output(), status.errors(), followSettings(), &upload, &events);
      endFollow(status);
      // With the reader gone the producer's next write fails and it returns.
      producer_->finish();
      if (!events.unpackedSeen) {
        if (interrupted()) {
          step.fail("Interrupted");
          stopAndRemoveRemoteFiles();
          return kInterrupted;
        }
        step.fail("Upload failed: " + whyFailed(host(), followed.result.status));
        if (followed.result.status.started && !refusedForGood(followed.result.status)) {
          stopAndRemoveRemoteFiles();
        }
        return kHostFailed;
      }
    }
    afterFollow(followed);
    return std::nullopt;
  }

  // What the follower's end means for the steps after it.
  void afterFollow(Followed& followed) {
    if (!results_.line) say(closingBanner());
    // Ctrl-C that went on the run's own session stopped the program there
    // (and a second killed it) when the session went on to its status.
    const int words = followed.result.words;
    const bool stoppedThere = words > 0 && followed.result.end == FollowEnd::Finished;
    killed_ = killed_ || (words > 1 && stoppedThere);
    followed.interrupted = followed.result.end == FollowEnd::Interrupted || words > 0;
    followed.unreachable = followed.result.unreachable && !host().reachable(kReachLimit);
    // The program goes on by itself on the host until it is stopped there,
    // and what a lost run left may still run: either is stopped before its
    // results are fetched.
    if ((followed.interrupted && !stoppedThere && !followed.unreachable) ||
        followed.result.end == FollowEnd::Lost) {
      followed.leftRunning = !stopTheRun(followed.interrupted);
    }
    const ExitStatus& run = followed.result.status;
    if (followed.result.end == FollowEnd::Finished) {
      followed.failure = "exit status " + std::to_string(run.code);
    } else if (!run.ok()) {
      followed.failure = whyFailed(host(), run);
    }
    // The korvane that took the run over keeps the offsets from now on.
    if (followed.result.end != FollowEnd::TakenOver) saveShown();
  }

  // An upload that ended without word that it was unpacked may still have
  // started the run, its word lost with the connection: the run is stopped
  // before its files are removed.
  void stopAndRemoveRemoteFiles() {
    static_cast<void>(stopTheRun(false));
    removeRemoteFiles(host(), runDir_);
  }

  // Stops the run on the host as a terminal's Ctrl-C does, having said so
  // when told to: SIGINT, the grace, SIGTERM, SIGKILL. A second Ctrl-C
  // meanwhile kills it at once, which also ends the stop. Whether nothing of
  // the run is left running.
  bool stopTheRun(bool sayIt) {
    if (sayIt) sayStopping();
    ExitStatus stopped;
    std::atomic<bool> done{false};
    auto stop = [&] {
      stopped = host().run(stopRunCommand(runDir_, stopGrace()), RemoteWiring::SilentWiring, {},
                           OnInterrupt::Finish);
      done = true;
    };
    std::thread stopper;
    try {
      stopper = std::thread(stop);
    } catch (const std::system_error&) {
      stop();
    }
    while (!done && !interruptedAgain()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (interruptedAgain()) kill();
    if (stopper.joinable()) stopper.join();
    return stopped.ok() || killed_;
  }

  // The line that says the run is being stopped, once: from the follow's
  // session input or before a stop of its own.
  void sayStopping() {
    if (stoppingSaid_.exchange(true)) return;
    show(*display_.lines,
         "Stopping the program on the GPU host… (Ctrl-C again kills it at once)\n");
  }

  // Kills what is left of the run on the host at once, once.
  void kill() {
    if (std::exchange(killed_, true)) return;
    static_cast<void>(
        host().run(killRunCommand(runDir_), RemoteWiring::SilentWiring, {}, OnInterrupt::Finish));
  }

  // After a second Ctrl-C: the run is killed on the host, its files left
  // there, and the user told in one line where they are.
  RunOutcome killAndLeave() {
    kill();
    warn(leftLines("Killed the program on the GPU host at once; its files are still "));
    return kInterrupted;
  }

  // Where the run's files are on the host after lead, the way back to them,
  // and on the next line how to fetch them by hand.
  std::string leftLines(const std::string& lead) const {
    return redText(lead + "on the GPU host " + hostAndPort() + " in " + runDir_ + wayBack()) +
           "\n" + handFetchLine();
  }

  // Step 5's line, shown from the first call on.
  Progress& resultsLine() {
    if (!results_.line) {
      results_.line.emplace(Step::SyncingResults, "Syncing All Results", display_, *world_.clock,
                            &results_.meter);
    }
    return *results_.line;
  }

  // Step 5: whether the results arrived and were merged. After an
  // interrupted run the partial results are still fetched; an interrupt that
  // arrives during this step stops it instead.
  bool fetchResults(const Followed& followed) {
    const bool runInterrupted = followed.interrupted;
    Progress& step = resultsLine();
    // At the end of the session there is no time for the fetch: the results
    // stay on the host, where the line after step 6 says they are.
    Status merged;
    if (results_.inSession) {
      FetchEnd end = sessionResults(host(), *results_.inSession, followed.result.results,
                                    results_.whole, followed.result.session);
      merged = end.merged;
      results_.dropped = end.dropped;
    } else if (runInterrupted && interrupts().sessionEnding()) {
      merged = fail("Interrupted");
    } else {
      merged = fetchOnce(sent());
    }
    // Merged while the run's session went on: an interrupt since changes
    // nothing of that.
    const bool mergedInSession = results_.inSession && merged;
    // An interrupt that came during the step stops it.
    auto cut = [&] { return runInterrupted ? interruptedAgain() : interrupted(); };
    // A connection that broke on the way is made again within the bound, and
    // the whole archive fetched again into a fresh merge; the step's line
    // steps aside for one line that says so.
    Reconnection reconnection(world_.follow);
    while (!merged && results_.dropped && !cut()) {
      if (reconnection.failed()) {
        step.standAside();
        say(kFetchAgainNotice);
      }
      if (reconnection.waitForNext() != Reconnection::Next::Attempt) break;
      results_.merge.reset();
      results_.retryBase = mergedBase(sent(), results_.report);
      results_.report = {};
      merged = fetchOnce(results_.retryBase);
    }
    bool fetched = false;
    if (cut() && !mergedInSession) {
      step.fail("Interrupted");
    } else if (!merged) {
      step.fail(merged.error());
    } else {
      fetched = true;
      step.finish("Results Merged ✓");
    }
    say(mergeReportLines(results_.report));
    return fetched;
  }

  // A fetch in a session of its own, merged as it arrives on the base.
  Status fetchOnce(const UploadManifest& base) {
    results_.merge.emplace(base, localTarget_, results_.options, results_.meter, results_.report);
    Status merged = korvane::fetchResults(host(), runDir_, *results_.merge);
    results_.dropped = results_.merge->dropped();
    return merged;
  }

  // Step 6 and the report: the remote files removed once the results are
  // here, and the run's outcome, which the report's wait no longer changes.
  RunOutcome finish(const Followed& followed, bool fetched) {
    const ExitStatus& run = followed.result.status;
    bool stopped = false;  // interrupted by the time of the step's line
    // The remote files go only once every entry of the run is here.
    bool placed = fetched && allPlaced(results_.report);
    // The report goes out while the remote files are removed, so that neither
    // waits for the other's round trips (unless the run's session reported
    // it already).
    startReport(run.ok() && placed && !interrupted());
    {
      Progress step = progress(Step::Finalizing, "Finalizing");
      // Results that did not arrive stay on the host until the user has them;
      // the run's own session removed them when it could.
      if (placed && !followed.result.removed) removeRemoteFiles(host(), runDir_);
      if (placed) forgetRun();
      std::string left = followed.leftRunning
                             ? "; the program may still be running on the GPU host" + wayBack()
                             : "";
      stopped = interrupted();
      if (stopped) {
        step.fail("Interrupted" + left);
      } else if (!run.ok()) {
        step.fail("Run failed: " + followed.failure + left);
      } else if (!fetched) {
        step.fail("Run finished, but its results did not arrive");
      } else if (!placed) {
        step.fail("Run finished, but not all of its results could be placed here");
      } else {
        step.finish("Success");
      }
    }
    // The shell's word about a command it did not find is among the
    // program's errors; this line names it after all of them.
    if (followed.result.end == FollowEnd::Finished && run.code == kExitCommandNotFound) {
      if (std::optional<std::string> tool = missing_.tool()) warn(missingToolLine(*tool));
    }
    if (!fetched && followed.result.end == FollowEnd::Lost && recorded_ && goneFromHost()) {
      // A rejoined run whose files were removed on the host: nothing will come back.
      forgetRun();
      warn(redText("Nothing of the run is left on the GPU host " + hostAndPort() + " in " +
                   runDir_ + "; its record on this machine was removed") +
           "\n");
    } else if (!fetched) {
      warn(leftLines("The results are still "));
    } else if (!placed) {
      const std::size_t left = results_.report.refusedTotal;
      warn(redText(std::to_string(left) + (left == 1 ? " entry" : " entries") +
                   " stayed on the GPU host " + hostAndPort() + " in " + runDir_ + ": " +
                   refusedNames(results_.report) + wayBack()) +
           "\n" + handFetchLine());
    }
    // Nothing goes to the host any more: its shared connection ends while
    // the report is on its way.
    host_.reset();
    if (reporting_.joinable()) reporting_.join();
    if (stopped) return kInterrupted;
    if (followed.result.end == FollowEnd::Lost) return {Outcome::RunLost};
    if (!run.ok()) return programEnded(run);
    return placed ? RunOutcome{Outcome::Succeeded} : RunOutcome{Outcome::ResultsMissing};
  }

  // The telemetry record of the run's end, sent once, whoever asks first.
  void report(bool succeeded) {
    std::call_once(reported_, [&] {
      if (token_.empty()) return;  // a rejoined run without a token
      sendTelemetry(token_, stepNumber(Step::Finalizing),
                    (succeeded ? "Success: " : "Failed: ") + reportName(),
                    succeeded ? "INFO" : "ERROR", world_.transport);
    });
  }

  // The report on a thread of its own, which the end of the run joins; the
  // first call starts it, later ones find it started.
  void startReport(bool succeeded) {
    if (reporting_.joinable()) return;
    try {
      reporting_ = std::jthread([this, succeeded] { report(succeeded); });
    } catch (const std::system_error&) {
      report(succeeded);
    }
  }

  // The line after the way back, for a machine without korvane.
  std::string handFetchLine() const {
    return redText("Without korvane, fetch them with: " +
                   handFetchCommand(ticket_, world_.home, runDir_)) +
           "\n";
  }

  // What the report names: the target, or the run that was rejoined.
  std::string reportName() const { return producer_ ? target() : runName(runDir_); }

  std::string hostAndPort() const { return ticket_.Host + ":" + std::to_string(ticket_.SSHPort); }

  // The host out of reach, as it stayed past the bound or was when the run
  // was interrupted: the program may go on there, with its files, and the
  // user is told where, without another attempt to reach it.
  RunOutcome leaveToTheHost(const std::string& what, RunOutcome outcome) {
    {
      Progress step = progress(Step::SyncingResults, "Syncing All Results");
      step.fail("the GPU host " + hostAndPort() + " " + what + " in " + runDir_ + " (output in " +
                runOutputFile(runDir_) + "), and everything was left there");
    }
    if (outcome.outcome == Outcome::Interrupted) {
      warn(leftLines("The results are still "));
    } else if (recorded_) {
      say("The GPU host " + hostAndPort() + " does not answer; the run " + runName(runDir_) +
          " was left there; last output shown at byte " + std::to_string(shown_) +
          " of its output file" + lastSynced() + wayBack() + "\n");
    }
    report(false);
    return outcome;
  }

  // When results last came back while the run went on, if they did.
  std::string lastSynced() const {
    if (syncedAt_ == 0) return "";
    std::time_t at = static_cast<std::time_t>(syncedAt_);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::localtime(&at));
    return std::string("; what it made up to ") + text + " is here";
  }

  static long long seconds(std::chrono::milliseconds duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  }

  // The direct command, stopped on the host when Ctrl-C or a lost connection
  // leaves it there without a watcher.
  RunOutcome direct() {
    sayForwards();
    Progress step = progress(Step::Executing, "Executing");
    std::string state = directStateBase(randomSuffix());
    interrupts().exitAtOnce(false);
    // The command's output starts on a line of its own, in the terminal's
    // own colours.
    step.standAside();
    // The words make one command line, as ssh itself would join them.
    ExitStatus done = host().run(directCommand(state, joined(line_.words, " ")),
                                 RemoteWiring::ConsoleWiring, {}, OnInterrupt::Stop, forwards_);
    if (interrupted() || connectionFailed(done)) {
      bool ownStatus =
          host()
              .run(directCleanupCommand(state), RemoteWiring::SilentWiring, {}, OnInterrupt::Finish)
              .ok();
      if (interrupted()) {
        step.fail("Interrupted");
        return kInterrupted;
      }
      if (ownStatus) {
        step.fail("Failed: exit status " + std::to_string(done.code));
        return programEnded(done);
      }
    }
    if (done.ok()) {
      step.finish("Done");
    } else {
      step.fail("Failed: " + host().explainFailure(done));
    }
    return programEnded(done);
  }

  const CommandLine& line_;
  const HostFactory& makeHost_;
  const RunWorld& world_;
  Output& out_;  // the remote program's output
  const Display& display_;
  MissingTool missing_;  // the remote program's errors, on their way to world_.errors
  bool ticketAsked_ = false;
  std::string token_;
  CliTicket ticket_;
  std::unique_ptr<RemoteHost> host_;
  std::once_flag reported_;
  // The workspace run's.
  std::string absolute_;
  bool isFolder_ = false;
  std::string localTarget_;  // where the results are merged
  std::string runDir_;
  std::vector<PortForward> forwards_;  // those that can be listened on here
  TransferMeter uploaded_;
  std::unique_ptr<ArchiveProducer> producer_;
  UploadManifest sent_;  // a rejoined run's, from its record
  ResultsStep results_;
  Synced synced_{*this};
  std::optional<LiveSync> live_;  // the live syncs, while the run goes on
  std::int64_t syncedAt_ = 0;     // when one last placed results (seconds since 1970)
  bool killed_ = false;           // the run was killed on the host
  // The line that the run is being stopped has been said.
  std::atomic<bool> stoppingSaid_{false};
  // The record on this machine, and how much of the output has been shown
  // and kept in it (written on the follower's reader thread while it runs).
  bool recorded_ = false;
  std::uint64_t shown_ = 0;  // the bytes of the run's output file
  std::uint64_t savedShown_ = 0;
  ClockTime savedAt_{};
  // The sign of life while the run is followed, through which everything
  // written then goes.
  StatusLine* status_ = nullptr;
  // The report of the run's end, once started; last, so that it is joined
  // before anything it reads goes.
  std::jthread reporting_;
};

}  // namespace

namespace {

// Whether text for out is coloured: as --color says; otherwise not with
// NO_COLOR, always with CLICOLOR_FORCE (set, not empty, not 0), and on a
// terminal that is not a dumb one.
bool coloured(const CommandLine& line, const RunWorld& world, const Output& out) {
  if (line.colour != ColourChoice::Auto) return line.colour == ColourChoice::Always;
  if (!world.environment("NO_COLOR").empty()) return false;
  std::string force = world.environment("CLICOLOR_FORCE");
  if (!force.empty() && force != "0") return true;
  return out.terminal() && world.environment("TERM") != "dumb";
}

// Where korvane's own lines go, and how they are drawn there.
Display displayFor(const CommandLine& line, const RunWorld& world) {
  // A console that cannot show escape sequences (Windows before 10) gets
  // plain lines, whatever was asked for.
  if (line.quiet) {
    return {&discardOutput(), world.errors, false,
            world.errors->takesEscapes() && coloured(line, world, *world.errors)};
  }
  const bool escapes = world.out->takesEscapes();
  bool animate = escapes && world.out->terminal() && world.environment("TERM") != "dumb";
  return {world.out, world.out, animate, escapes && coloured(line, world, *world.out)};
}

}  // namespace

int runCommand(const std::vector<std::string>& argv, const HostFactory& makeHost,
               const RunWorld& world) {
  Output& out = *world.out;
  const int usage = exitStatus({Outcome::Usage});
  // korvane --runs and korvane --attach [RUN] stand alone.
  if (argv.size() == 2 && argv[1] == "--runs") return listRuns(world.home, makeHost, out);
  if ((argv.size() == 2 || argv.size() == 3) && argv[1] == "--attach") {
    Result<RunRecord> record =
        recordToAttach(world.home, argv.size() == 3 ? std::optional(argv[2]) : std::nullopt);
    if (!record) {
      world.errors->write("korvane --attach: " + record.error() + "\n");
      return usage;
    }
    world.interrupts->catchAll();
    setCommandLine(argv);
    const CommandLine attached;
    const Display display = displayFor(attached, world);
    RunOutcome outcome = Run(attached, makeHost, world, display).attach(*record);
    if (outcome.outcome == Outcome::Interrupted && display.colour) {
      display.lines->write(resetColour());
    }
    return exitStatus(outcome);
  }
  Result<CommandLine> line = parseCommandLine(argv);
  if (!line) {
    world.errors->write("korvane: " + line.error() + "\nTry 'korvane --help' for more.\n");
    return usage;
  }
  if (line->help) {
    out.write(helpText());
    return 0;
  }
  if (line->version) {
    out.write(versionText());
    return 0;
  }
  if (line->words.empty()) {
    out.write(usageText());
    return usage;
  }
  if (std::optional<std::string> missing = missingTarget(*line)) {
    world.errors->write("korvane: " + *missing + "\n");
    return usage;
  }
  if (std::optional<std::string> hint = uploadHint(*line)) world.errors->write(*hint + "\n");
  const ClockTime start = world.clock->now();
  world.interrupts->catchAll();
  setCommandLine(argv);
  const Display display = displayFor(*line, world);
  Run run(*line, makeHost, world, display);
  RunOutcome outcome = run.go();
  run.close(start);
  if (outcome.outcome == Outcome::Interrupted && display.colour) {
    display.lines->write(resetColour());
  }
  return exitStatus(outcome);
}

int korvaneMain(const std::vector<std::string>& argv) {
  return runCommand(argv, [](const CliTicket& ticket) { return sshHost(ticket, homeFolder()); });
}

}  // namespace korvane
