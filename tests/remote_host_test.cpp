#include "remote_host.h"

#include <gtest/gtest.h>

#include "files.h"

// The key file is a path of the platform; the known-hosts file goes in an
// option's value, where ssh takes "/" on every platform.
TEST(RemoteHost, SshBaseArgsNameTheTicketsHostAndTheUsersKeyAndKnownHosts) {
  CliTicket ticket;
  ticket.Host = "10.0.0.7";
  ticket.SSHPort = 2222;
  const std::string sep(1, pathSeparator());
  EXPECT_EQ(sshBaseArgs(ticket, "/home/ada"),
            (std::vector<std::string>{
                "-q", "-T", "-p", "2222", "-i", "/home/ada" + sep + ".korvane" + sep + ".kv_ident",
                "-o", "StrictHostKeyChecking=accept-new", "-o",
                "UserKnownHostsFile=/home/ada/.korvane/known_hosts", "-o", "LogLevel=ERROR", "-o",
                "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3", "-o", "ConnectTimeout=15",
                "root@10.0.0.7"}));
  // ssh splits an option's value at white space unless it is quoted.
  EXPECT_EQ(sshBaseArgs(ticket, "/home/ada lovelace")[9],
            "UserKnownHostsFile=\"/home/ada lovelace/.korvane/known_hosts\"");
  // Without a home folder the key is looked up relative to the current folder.
  EXPECT_EQ(sshBaseArgs(ticket, "")[5], ".korvane" + sep + ".kv_ident");
}
