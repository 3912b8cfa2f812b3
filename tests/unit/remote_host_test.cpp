#include "host/remote_host.h"

#include <gtest/gtest.h>

namespace korvane {

// Every path is relative to the folder ssh runs in, so the home folder's name
// never reaches ssh; the destination and command always follow "--".
TEST(RemoteHost, SshCommandNamesTheTicketsHostAndKeepsTheCommandOutOfTheOptions) {
  CliTicket ticket;
  ticket.Host = "10.0.0.7";
  ticket.SSHPort = 2222;
  EXPECT_EQ(sshCommand(ticket, true, {}, "-oProxyCommand=touch pwned"),
            (std::vector<std::string>{"ssh",
                                      "-q",
                                      "-T",
                                      "-p",
                                      "2222",
                                      "-i",
                                      ".kv_ident",
                                      "-o",
                                      "StrictHostKeyChecking=accept-new",
                                      "-o",
                                      "UserKnownHostsFile=known_hosts",
                                      "-o",
                                      "LogLevel=ERROR",
                                      "-o",
                                      "IdentitiesOnly=yes",
                                      "-o",
                                      "BatchMode=yes",
                                      "-o",
                                      "ServerAliveInterval=10",
                                      "-o",
                                      "ServerAliveCountMax=3",
                                      "-o",
                                      "ConnectTimeout=15",
                                      "--",
                                      "root@10.0.0.7",
                                      "-oProxyCommand=touch pwned"}));
  // Extra options come first, so that they win over the base ones.
  std::vector<std::string> loud = sshCommand(ticket, false, {"-O", "exit"}, "");
  EXPECT_EQ(std::vector<std::string>(loud.begin(), loud.begin() + 4),
            (std::vector<std::string>{"ssh", "-O", "exit", "-T"}));
  EXPECT_EQ(std::vector<std::string>(loud.end() - 2, loud.end()),
            (std::vector<std::string>{"--", "root@10.0.0.7"}));
}

}  // namespace korvane
