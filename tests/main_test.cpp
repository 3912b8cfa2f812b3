#include "main.h"

#include <gtest/gtest.h>

#include <set>

#include "files.h"

// The key file is a path of the platform; the known-hosts file goes in an
// option's value, where ssh takes "/" on every platform.
TEST(Driver, SshBaseArgsNameTheTicketsHostAndTheUsersKeyAndKnownHosts) {
  CliTicket ticket;
  ticket.Host = "10.0.0.7";
  ticket.SSHPort = 2222;
  const std::string sep(1, pathSeparator());
  EXPECT_EQ(sshBaseArgs(ticket, "/home/ada"),
            (std::vector<std::string>{"-q", "-T", "-p", "2222", "-i",
                                      "/home/ada" + sep + ".korvane" + sep + ".kv_ident", "-o",
                                      "StrictHostKeyChecking=accept-new", "-o",
                                      "UserKnownHostsFile=/home/ada/.korvane/known_hosts", "-o",
                                      "LogLevel=ERROR", "root@10.0.0.7"}));
  // ssh splits an option's value at white space unless it is quoted.
  EXPECT_EQ(sshBaseArgs(ticket, "/home/ada lovelace")[9],
            "UserKnownHostsFile=\"/home/ada lovelace/.korvane/known_hosts\"");
  // Without a home folder the key is looked up relative to the current folder.
  EXPECT_EQ(sshBaseArgs(ticket, "")[5], ".korvane" + sep + ".kv_ident");
}

TEST(Driver, ExtraArgsJoinWithSingleSpaces) {
  struct Case {
    std::vector<std::string> argv;
    std::string joined;
  } cases[] = {
      {{"korvane", "nvidia-smi"}, ""},
      {{"korvane", "nvidia-smi", "-L"}, "-L"},
      {{"korvane", "echo", "--name", "a b"}, "--name a b"},
      {{"korvane", "x", "", "y"}, " y"},
  };
  for (const auto& c : cases) EXPECT_EQ(extraArgs(c.argv), c.joined);
}

TEST(Driver, RemoteRunDirKeepsTheClockNumberAndNeverRepeats) {
  EXPECT_EQ(remoteRunDir(1700004821, "0a1b2c3d"), "/tmp/kv_4821_0a1b2c3d");
  EXPECT_EQ(remoteRunDir(100000, "00000000"), "/tmp/kv_0_00000000");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string suffix = randomSuffix();
    ASSERT_EQ(suffix.size(), 8u);
    ASSERT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << suffix;
    seen.insert(remoteRunDir(1700004821, suffix));
  }
  EXPECT_GT(seen.size(), 995u);  // the same second, and still apart
}
