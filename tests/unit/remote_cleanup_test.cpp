/*
 * Checks what an ArmedRemoval does when it leaves scope on a FakeHost. It always runs the armed
 * removal command. It writes "rm\n" to that session only when confirmed and the session got going.
 * It adds the plain removal command only when the session failed at once or broke after the word.
 */
#include "host/remote_cleanup.h"

#include <gtest/gtest.h>

#include "fake_host.h"
#include "host/remote_commands.h"

namespace korvane {

TEST(ArmedRemoval, RemovesOnlyOnceConfirmedAndFallsBackWhenTheSessionCouldNot) {
  const std::string runDir = "/tmp/kv_1_ab";
  const std::string armed = removeOnWordCommand(runDir);
  const std::string plain = removeCommand(runDir);
  const struct {
    const char* name;
    FakeHost::Listener listener;
    bool confirm;
    std::string heard;
    std::vector<std::string> commands;
  } cases[] = {
      {"confirmed", FakeHost::Listener::Listens, true, "rm\n", {armed}},
      {"results did not arrive", FakeHost::Listener::Listens, false, "", {armed}},
      {"session never opened", FakeHost::Listener::FailsAtOnce, true, "", {armed, plain}},
      {"broke after the word", FakeHost::Listener::BreaksAfter, true, "rm\n", {armed, plain}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Outside the armed session every invocation succeeds.
    FakeHost host({}, {}, c.listener);
    {
      // The inner scope ends the removal here, so its commands run before the checks below.
      ArmedRemoval removal(host, runDir);
      if (c.confirm) removal.confirm();
    }
    EXPECT_EQ(host.heard(), c.heard);
    EXPECT_EQ(host.commands(), c.commands);
    for (const FakeHost::Call& call : host.calls()) {
      // Every call, the fallback included, must ask to finish rather than stop on interrupt.
      EXPECT_EQ(call.onInterrupt, OnInterrupt::Finish) << call.command;
    }
  }
}

}  // namespace korvane
