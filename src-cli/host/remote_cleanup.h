// Removing a run's files from the GPU host once they are no longer needed.
#pragma once

#include <string>
#include <thread>

#include "host/remote_host.h"
#include "os/native_file.h"

namespace korvane {

// Removes the run's remote folder and the files beside it, in a session of its
// own. Ctrl-C does not stop this: it is what an interrupted run still has to do
// before it ends. Best effort: a removal that fails leaves the files, and the
// run goes on.
void removeRemoteFiles(RemoteHost& host, const std::string& runDir);

// A removal whose session is opened ahead of time, while the results are still
// coming, and then waits on the host for one word (removeOnWordCommand): once
// the results are merged, removing the files costs a message there and the
// answer back rather than the opening of a session. The word is sent only by
// confirm(), so results that did not arrive are never removed. The session
// runs on a thread of its own, or, where none can be started, is not opened,
// and confirm() removes in a session of its own.
class ArmedRemoval {
 public:
  ArmedRemoval(RemoteHost& host, std::string runDir);
  ArmedRemoval(const ArmedRemoval&) = delete;
  ArmedRemoval& operator=(const ArmedRemoval&) = delete;
  // Without confirm(): ends the session's input without the word, so that the
  // host removes nothing, and waits for the session to end.
  ~ArmedRemoval();

  // Sends the word and waits for the session to end. When it could not do the
  // removal (it was never opened, it ended before the word reached it, or the
  // connection broke), removes as removeRemoteFiles does.
  void confirm();

 private:
  RemoteHost& host_;
  std::string runDir_;
  UniqueFile word_;       // the session's input
  bool removed_ = false;  // the session's status: the host removed the files
  std::thread session_;
};

}  // namespace korvane
