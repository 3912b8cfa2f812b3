/*
 * Plays a scripted remote host for tests. Each run call takes the next scripted session, or the
 * rest session once the script is used up, and records the call. It then writes the session's
 * output, runs its hook and reads the caller's input as the session asks. A mutex guards the
 * calls, the script position and the heard text, and the accessors return copies taken under it.
 */
#include "fake_host.h"

#include <zlib.h>

#include <utility>

#include "os/native_file.h"

namespace korvane {

namespace {

// Stops at the end of input or at the first read that returns zero or less.
std::string readToEnd(NativeFile input) {
  std::string text;
  char buffer[65536];
  for (std::int64_t n; (n = readSome(input, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Reads one gzip member from input, to its end or the input's.
void readUpload(NativeFile input) {
  // Window bits 31 (15 plus 16) make zlib expect a gzip wrapper; the inflated bytes are discarded,
  // so only the input is drained.
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) return;
  unsigned char in[65536], out[65536];
  int rc = Z_OK;
  for (std::int64_t n; rc == Z_OK && (n = readSome(input, in, sizeof in)) > 0;) {
    z.next_in = in;
    z.avail_in = static_cast<unsigned>(n);
    // Inflates until this chunk is used up and the output buffer has room left, or until the
    // member ends or fails.
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      rc = inflate(&z, Z_NO_FLUSH);
    } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
  }
  inflateEnd(&z);
}

}  // namespace

FakeHost::FakeHost(std::vector<Session> script, Session rest)
    : script_(std::move(script)), rest_(std::move(rest)) {}

ExitStatus FakeHost::run(const std::string& commandLine, RemoteWiring wiring, RemoteFiles files,
                         OnInterrupt onInterrupt, const std::vector<PortForward>& forwards) {
  const Session* session = &rest_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({commandLine, wiring, onInterrupt, forwards});
    if (next_ < script_.size()) session = &script_[next_++];
  }
  // Only the upload command's input is taken as a gzip archive, so the upload stream is consumed
  // the way a real host's would be.
  if (files.input != kNoFile && commandLine.starts_with("mkdir -p ")) readUpload(files.input);
  if (files.output != kNoFile) {
    // A reader that has gone makes the write fail, as it makes ssh's.
    static_cast<void>(writeAll(files.output, session->output.data(), session->output.size()));
  }
  if (session->then) session->then();
  if (session->afterWords && files.input != kNoFile) {
    std::string words;
    char buffer[256];
    // Stops at a newline ending the text read so far, or at the end of input.
    for (std::int64_t n;
         !words.ends_with('\n') && (n = readSome(files.input, buffer, sizeof buffer)) > 0;) {
      words.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      heard_ += words;
    }
    if (files.output != kNoFile) {
      static_cast<void>(
          writeAll(files.output, session->afterWords->data(), session->afterWords->size()));
    }
  }
  if (session->hears && files.input != kNoFile) {
    std::string text = readToEnd(files.input);
    std::lock_guard<std::mutex> lock(mutex_);
    heard_ += text;
  }
  return {true, session->code, session->error};
}

std::string FakeHost::explainFailure(const ExitStatus& status) {
  if (refusedForGood(status)) return status.error;
  if (connectionFailed(status)) return "the connection failed";
  return "exit status " + std::to_string(status.code);
}

ExitStatus FakeHost::look(const std::string& commandLine, std::chrono::seconds) {
  // The timeout is ignored; with no files given, nothing is read or written.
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
