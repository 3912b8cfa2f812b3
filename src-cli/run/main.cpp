#include "run/main.h"

#include <ctime>
#include <optional>
#include <system_error>
#include <thread>

#include "host/remote_cleanup.h"
#include "host/remote_commands.h"
#include "host/run_follower.h"
#include "os/console.h"
#include "os/files.h"
#include "os/interrupt.h"
#include "os/transfer_meter.h"
#include "results/results_fetch.h"
#include "run/entry_command.h"
#include "ui/progress.h"
#include "ui/usage.h"
#include "upload/workspace_archive.h"

namespace korvane {

std::string extraArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 2; i < argv.size(); ++i) {
    if (i > 2) out += ' ';
    out += argv[i];
  }
  return out;
}

namespace {

// Why a remote invocation failed: its own reason when it gave one, otherwise
// the host's account of its status.
std::string whyFailed(RemoteHost& host, const ExitStatus& status) {
  return status.started && status.code != 255 && !status.error.empty()
             ? status.error
             : host.explainFailure(status);
}

// An upload that ended without word that it was unpacked may still have
// started the run, its word lost with the connection: the run is stopped
// before its files are removed.
void stopAndRemoveRemoteFiles(RemoteHost& host, const std::string& runDir) {
  static_cast<void>(host.run(stopRunCommand(runDir) + "; " + removeCommand(runDir),
                             RemoteWiring::SilentWiring, {}, OnInterrupt::Finish));
}

int interruptedExit() {
  consoleOutput().write("\x1b[0m");
  return kExitInterrupted;
}

// Step 5 as it goes. When the program ended in a session that sends the
// results right after its exit status, the step's line and the merge start
// then, on the thread that follows the run; otherwise finishWorkspace starts
// both and fetches the results in a session of their own.
struct ResultsStep {
  TransferMeter meter;
  MergeOptions options;
  MergeReport report;
  std::optional<Progress> line;
  std::optional<ResultsMerge> merge;
  ExitStatus writer;  // the ssh status of the session that sent them
  // The clean-up's session, opened while the results arrive in the run's own.
  std::optional<ArmedRemoval> removal;
};

// Step 5's line, shown from the first call on.
Progress& resultsLine(ResultsStep& results) {
  if (!results.line) {
    results.line.emplace(5, "Syncing All Results", consoleOutput(), steadyClock(), &results.meter);
  }
  return *results.line;
}

// Steps 5 and 6 and the report; returns the program's exit status.
// runFailure says why the run failed, when it did.
int finishWorkspace(const RunContext& context, const std::string& runDir,
                    const std::string& localTarget, const UploadManifest& sent,
                    ResultsStep& results, const ExitStatus& run, const std::string& runFailure,
                    bool runInterrupted, bool leftRunning) {
  RemoteHost& host = *context.host;
  // After an interrupted run the partial results are still fetched; an
  // interrupt that arrives during these steps stops them instead.
  auto stopped = [&] { return interrupted() && !runInterrupted; };
  bool fetched = false;
  {
    Progress& step = resultsLine(results);
    // At the end of the session there is no time for the fetch: the results
    // stay on the host, where the line after step 6 says they are.
    Status merged = results.merge ? results.merge->finish(host, results.writer)
                    : runInterrupted && sessionEnding()
                        ? Status(fail("Interrupted"))
                        : fetchResults(host, runDir, sent, localTarget, results.options,
                                       results.meter, results.report);
    if (stopped()) {
      step.fail("Interrupted");
    } else if (!merged) {
      step.fail(merged.error());
    } else {
      fetched = true;
      step.finish("Results Merged ✓");
    }
    consoleOutput().write(mergeReportLines(results.report));
  }
  bool succeeded = run.ok() && fetched && !interrupted();
  // The report goes out while the remote files are removed, so that neither
  // waits for the other's round trips.
  auto report = [&context, succeeded] {
    sendTelemetry(context.token, 6, (succeeded ? "Success: " : "Failed: ") + context.target,
                  succeeded ? "INFO" : "ERROR");
  };
  std::thread reporting;
  try {
    reporting = std::thread(report);
  } catch (const std::system_error&) {
    report();
  }
  {
    Progress step = newProgress(6, "Finalizing");
    // Results that did not arrive stay on the host until the user has them.
    if (fetched && results.removal) {
      results.removal->confirm();
    } else if (fetched) {
      removeRemoteFiles(host, runDir);
    }
    results.removal.reset();
    std::string left = leftRunning ? "; the program may still be running on the GPU host" : "";
    if (interrupted()) {
      step.fail("Interrupted" + left);
    } else if (!run.ok()) {
      step.fail("Run failed: " + runFailure + left);
    } else if (!fetched) {
      step.fail("Run finished, but its results did not arrive");
    } else {
      step.finish("Success");
    }
  }
  if (!fetched) {
    consoleOutput().write("\x1b[31mThe results are still on the GPU host " + context.ticket.Host +
                          ":" + std::to_string(context.ticket.SSHPort) + " in " + runDir +
                          "; fetch them with: " +
                          handFetchCommand(context.ticket, homeFolder(), runDir) + "\x1b[0m\n");
  }
  if (reporting.joinable()) reporting.join();
  if (interrupted()) return interruptedExit();
  if (!run.ok()) return run.started ? run.code : kExitHost;
  return fetched ? 0 : kExitResults;
}

// The host stayed out of reach past the bound: the program goes on there,
// with its files, and the user is told where.
int leaveToTheHost(const RunContext& context, const std::string& runDir,
                   std::chrono::milliseconds bound) {
  {
    Progress step = newProgress(5, "Syncing All Results");
    step.fail("the GPU host " + context.ticket.Host + ":" + std::to_string(context.ticket.SSHPort) +
              " stayed out of reach for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
              " s; the program is still running there in " + runDir + " (output in " +
              runOutputFile(runDir) + " and " + runErrorsFile(runDir) +
              "), and everything was left there");
  }
  sendTelemetry(context.token, 6, "Failed: " + context.target, "ERROR");
  return kExitOutOfReach;
}

int runWorkspace(const RunContext& context, const FileInfo& status) {
  RemoteHost& host = *context.host;
  std::string absolute = absolutePath(context.target);
  bool isFolder = status.kind == EntryKind::Folder;
  std::string localTarget = isFolder ? absolute : parentFolder(absolute);
  std::string runDir = remoteRunDir(static_cast<std::int64_t>(std::time(nullptr)), randomSuffix());

  std::thread producer;
  Pipe pipe;
  TransferMeter uploaded;
  // Written by the producer, read only once it has been joined.
  UploadManifest sent;
  {
    Progress step = newProgress(2, "Syncing Local Context");
    Result<IgnoreRules> ignore = uploadIgnoreRules(status, absolute);
    if (!ignore) {
      step.fail(ignore.error());
      return kExitHost;
    }
    ArchiveOptions options;
    options.ignore = std::move(*ignore);
    options.meter = &uploaded;
    options.manifest = &sent;
    Result<Pipe> made = makePipe();
    if (!made) {
      step.fail(made.error());
      return kExitHost;
    }
    pipe = std::move(*made);
    producer = std::thread([write = std::move(pipe.write), &status, &absolute,
                            options = std::move(options)]() mutable {
      produceArchive(std::move(write), status, absolute, options);
    });
    step.finish("Context Ready");
  }
  std::string command = entryCommand(absolute, isFolder, context.ExtraArgs);
  FollowSettings settings;
  settings.bound = reconnectBound();
  FollowResult followed;
  ResultsStep results;
  auto ended = [&]() -> NativeFile {
    printClosingBanner(consoleOutput());
    resultsLine(results);
    results.merge.emplace(sent, localTarget, results.options, results.meter, results.report);
    results.removal.emplace(host, runDir);
    return results.merge->input();
  };
  {
    Progress step = newProgress(3, "Uploading to GPU", uploaded);
    // From here on a remote folder may exist, so Ctrl-C lets the run remove it.
    setExitOnInterrupt(false);
    // The upload's own session goes on to start the run and follow it.
    bool unpacked = false;
    FirstUpload upload{pipe.read.get(), [&] {
                         unpacked = true;
                         // The host has read the whole archive, so the
                         // producer and its manifest are done.
                         pipe.read.reset();
                         producer.join();
                         step.finish("Uploaded");
                         printOpeningBanner(consoleOutput());
                       }};
    followed = followRun(host, runDir, runWrapper(runDir, command), consoleOutput(),
                         consoleErrors(), settings, &upload, ended);
    if (producer.joinable()) {
      // With the reader gone the producer's next write fails and it returns.
      pipe.read.reset();
      producer.join();
    }
    if (!unpacked) {
      if (interrupted()) {
        step.fail("Interrupted");
        stopAndRemoveRemoteFiles(host, runDir);
        return interruptedExit();
      }
      step.fail("Upload failed: " + whyFailed(host, followed.status));
      if (followed.status.started) stopAndRemoveRemoteFiles(host, runDir);
      return kExitHost;
    }
  }
  if (!results.line) printClosingBanner(consoleOutput());
  results.writer = followed.session;
  if (followed.end == FollowEnd::OutOfReach) return leaveToTheHost(context, runDir, settings.bound);
  bool runInterrupted = followed.end == FollowEnd::Interrupted;
  // The program goes on by itself on the host until it is stopped there.
  bool leftRunning = false;
  if (runInterrupted) {
    leftRunning =
        !host.run(stopRunCommand(runDir), RemoteWiring::SilentWiring, {}, OnInterrupt::Finish).ok();
  }
  const ExitStatus& run = followed.status;
  std::string why;
  if (followed.end == FollowEnd::Finished) {
    why = "exit status " + std::to_string(run.code);
  } else if (!run.ok()) {
    why = whyFailed(host, run);
  }
  return finishWorkspace(context, runDir, localTarget, sent, results, run, why, runInterrupted,
                         leftRunning);
}

// The direct command, stopped on the host when Ctrl-C or a lost connection
// leaves it there without a watcher.
int runDirect(const RunContext& context) {
  RemoteHost& host = *context.host;
  Progress step = newProgress(4, "Executing");
  std::string state = directStateBase(randomSuffix());
  setExitOnInterrupt(false);
  ExitStatus done = host.run(directCommand(state, context.target + " " + context.ExtraArgs),
                             RemoteWiring::ConsoleWiring);
  bool lost = done.started && done.code == 255;
  if (interrupted() || lost) {
    bool ownStatus =
        host.run(directCleanupCommand(state), RemoteWiring::SilentWiring, {}, OnInterrupt::Finish)
            .ok();
    if (interrupted()) {
      step.fail("Interrupted");
      return interruptedExit();
    }
    if (ownStatus) {
      step.fail("Failed: exit status 255");
      return 255;
    }
  }
  if (done.ok()) {
    step.finish("Done");
  } else {
    step.fail("Failed: " + host.explainFailure(done));
  }
  return done.started ? done.code : kExitHost;
}

}  // namespace

int runCommand(const std::vector<std::string>& argv, const HostFactory& makeHost) {
  Output& out = consoleOutput();
  if (argv.size() >= 2 && (argv[1] == "--help" || argv[1] == "-h")) {
    out.write(helpText());
    return 0;
  }
  if (argv.size() >= 2 && argv[1] == "--version") {
    out.write(versionText());
    return 0;
  }
  if (argv.size() < 2) {
    out.write(usageText());
    return kExitUsage;
  }
  ignoreBrokenPipes();
  catchInterrupts();
  setCommandLine(argv);

  RunContext context;
  context.target = argv[1];
  Result<std::string> token = getJWT();
  if (!token) {
    out.write(token.error() + "\n");
    if (token.error() == kNotLoggedIn) {
      out.write("Save your token in " + joinPath(joinPath(homeFolder(), ".korvane"), ".kv_token") +
                " and run the command again.\n");
    }
    return kExitNotLoggedIn;
  }
  context.token = *token;

  {
    Progress step = newProgress(1, "Authenticating");
    Result<TicketAnswer> got = requestTicket(context.token);
    if (!got) {
      step.fail("No GPU ticket: " + got.error());
      return kExitNoService;
    }
    context.ticket = got->ticket;
    if (context.ticket.Host.empty() || context.ticket.SSHPort < 1 ||
        context.ticket.SSHPort > 65535) {
      std::string why = "HTTP " + std::to_string(got->status);
      if (!got->serviceMessage.empty()) why += ": " + got->serviceMessage;
      step.fail("No usable GPU host in the ticket (" + why + ")");
      return kExitNoService;
    }
    step.finish(connectedMessage(context.ticket.UserBalance));
  }
  context.ExtraArgs = extraArgs(argv);
  std::unique_ptr<RemoteHost> host = makeHost(context.ticket);
  context.host = host.get();

  Result<FileInfo> status = fileStatus(context.target, true);
  if (status) return runWorkspace(context, *status);

  return runDirect(context);
}

int korvaneMain(const std::vector<std::string>& argv) {
  return runCommand(argv, [](const CliTicket& ticket) { return sshHost(ticket, homeFolder()); });
}

}  // namespace korvane
