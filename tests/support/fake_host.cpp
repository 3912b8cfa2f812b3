#include "fake_host.h"

#include <utility>

#include "os/native_file.h"

namespace korvane {

namespace {

std::string readToEnd(NativeFile input) {
  std::string text;
  char buffer[65536];
  for (std::int64_t n; (n = readSome(input, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

FakeHost::FakeHost(std::vector<Session> script, Session rest, Listener listener)
    : script_(std::move(script)), rest_(std::move(rest)), listener_(listener) {}

ExitStatus FakeHost::run(const std::string& commandLine, RemoteWiring wiring, RemoteFiles files,
                         OnInterrupt onInterrupt, const std::vector<PortForward>& forwards) {
  const Session* session = &rest_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({commandLine, wiring, onInterrupt, forwards});
    if (wiring != RemoteWiring::StreamInWiring && next_ < script_.size()) {
      session = &script_[next_++];
    }
  }
  if (wiring == RemoteWiring::StreamInWiring) return listen(files.input);
  if (files.input != kNoFile) static_cast<void>(readToEnd(files.input));
  if (files.output != kNoFile) {
    // A reader that has gone makes the write fail, as it makes ssh's.
    static_cast<void>(writeAll(files.output, session->output.data(), session->output.size()));
  }
  if (session->then) session->then();
  return {true, session->code, session->error};
}

ExitStatus FakeHost::listen(NativeFile input) {
  if (listener_ == Listener::FailsAtOnce) return {true, kSshFailed, ""};
  std::string text = readToEnd(input);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    heard_ += text;
  }
  if (listener_ == Listener::BreaksAfter) return {true, kSshFailed, ""};
  return {true, text == "rm\n" ? 0 : 1, ""};
}

std::string FakeHost::explainFailure(const ExitStatus& status) {
  if (refusedForGood(status)) return status.error;
  if (connectionFailed(status)) return "the connection failed";
  return "exit status " + std::to_string(status.code);
}

ExitStatus FakeHost::look(const std::string& commandLine, std::chrono::seconds) {
  return run(commandLine, RemoteWiring::SilentWiring, {}, OnInterrupt::Finish, {});
}

std::vector<FakeHost::Call> FakeHost::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeHost::commands() const {
  std::vector<std::string> commands;
  for (const Call& call : calls()) commands.push_back(call.command);
  return commands;
}

std::string FakeHost::heard() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heard_;
}

}  // namespace korvane
