// Ports forwarded with -L while the run goes on: a program on the GPU host
// serves on its own 127.0.0.1, and the test reaches it through the local
// port, before and after the run's connection is made again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e_support.h"
#include "fault_checks.h"
#include "os/local_port.h"

namespace korvane {

using namespace std::chrono_literals;
using namespace fault_checks;

namespace {

// A port of 127.0.0.1 that nothing listens on now, from first on.
int freePortFrom(int first) {
  for (int port = first; port < first + 200; ++port) {
    if (!localPortRefusal(port)) return port;
  }
  ADD_FAILURE() << "no free local port from " << first;
  return 0;
}

// A listener on a port of 127.0.0.1 for as long as it lives: a port that some
// other program holds.
class HeldPort {
 public:
  explicit HeldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

 private:
  int fd_;
};

// Serves the run folder on the host's 127.0.0.1 at the port given, says so,
// and ends once the file "stop" is there (which it removes), or after a
// minute.
const ProjectFile kServer = {"main.py", R"(import http.server, os, sys, threading, time

class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Quiet)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("serving", flush=True)
deadline = time.monotonic() + 60
while not os.path.exists("stop") and time.monotonic() < deadline:
    time.sleep(0.1)
if os.path.exists("stop"):
    os.remove("stop")
print("stopped", flush=True)
)"};

// What the local port answers for the page, within 10 s.
std::string fetched(int port) {
  RunResult got = capture({"curl", "-s", "--noproxy", "*", "--max-time", "10",
                           "http://127.0.0.1:" + std::to_string(port) + "/page.txt"});
  return got.status == 0 ? got.out : "curl: " + std::to_string(got.status);
}

class Forward : public RunFixture {
 protected:
  void TearDown() override { sandboxControl("sshd-start"); }
};

}  // namespace

// -L LOCAL:REMOTE reaches the program's port while the run goes on, and again
// once the connection has been made again; a local port that another program
// holds is named in one line and left out, the run going on; once the run is
// over, the local port is free again.
TEST_F(Forward, TheHostsPortIsReachedHereForTheRunsLife) {
  const int remote = freePortFrom(24100);
  const int local = freePortFrom(remote + 1);
  const int taken = freePortFrom(local + 1);
  HeldPort held(taken);
  std::string proj = project({kServer, {"page.txt", "from the GPU host\n"}});
  CapturedRun run = startKorvane({"-L", std::to_string(local) + ":" + std::to_string(remote), "-L",
                                  std::to_string(taken), proj, std::to_string(remote)},
                                 env());
  ASSERT_TRUE(run.waitForOutput("serving\n", 60s)) << run.soFar().out << run.soFar().err;
  std::string runDir = runDirOf(mark_, 5s);
  EXPECT_EQ(fetched(local), "from the GPU host\n");

  ASSERT_TRUE(sandboxControl("sshd-kill-sessions"));
  ASSERT_TRUE(run.waitForOutput("reconnecting", 60s)) << run.soFar().out;
  EXPECT_TRUE(waitUntil([&] { return fetched(local) == "from the GPU host\n"; }, 30s))
      << fetched(local);

  writeFile(runDir + "/stop", "");
  RunResult r = run.finish(60s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string said = "The GPU host's port " + std::to_string(remote) +
                           " is at http://localhost:" + std::to_string(local) + "\n";
  EXPECT_TRUE(contains(r.out, said + openingBanner())) << r.out;
  EXPECT_EQ(r.out.find(said), r.out.rfind(said)) << r.out;
  EXPECT_FALSE(contains(r.out, "port " + std::to_string(taken) + " is at")) << r.out;
  EXPECT_EQ(r.err, "korvane: local port " + std::to_string(taken) +
                       " cannot be forwarded (address already in use); the run goes on "
                       "without it\n");
  EXPECT_TRUE(contains(r.out, "stopped\n")) << r.out;
  EXPECT_FALSE(localPortRefusal(local));
  expectNothingLeft(mark_);
}

}  // namespace korvane
