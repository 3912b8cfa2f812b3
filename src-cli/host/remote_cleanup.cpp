#include "host/remote_cleanup.h"

#include <system_error>

#include "host/remote_commands.h"

namespace korvane {

void removeRemoteFiles(RemoteHost& host, const std::string& runDir) {
  static_cast<void>(
      host.run(removeCommand(runDir), RemoteWiring::SilentWiring, {}, OnInterrupt::Finish));
}

ArmedRemoval::ArmedRemoval(RemoteHost& host, std::string runDir)
    : host_(host), runDir_(std::move(runDir)) {
  Result<Pipe> pipe = makePipe();
  if (!pipe) return;
  try {
    session_ = std::thread([this, input = std::move(pipe->read)] {
      removed_ = host_
                     .run(removeOnWordCommand(runDir_), RemoteWiring::StreamInWiring,
                          {input.get(), kNoFile}, OnInterrupt::Finish)
                     .ok();
    });
  } catch (const std::system_error&) {
    return;
  }
  word_ = std::move(pipe->write);
}

ArmedRemoval::~ArmedRemoval() {
  word_.reset();
  if (session_.joinable()) session_.join();
}

void ArmedRemoval::confirm() {
  // A session that ended before the word reached it cannot have succeeded:
  // without the word the host's command fails.
  if (word_.valid()) {
    const std::string line = std::string(kRemoveWord) + "\n";
    static_cast<void>(writeAll(word_.get(), line.data(), line.size()));
  }
  word_.reset();
  if (session_.joinable()) session_.join();
  if (!removed_) removeRemoteFiles(host_, runDir_);
}

}  // namespace korvane
