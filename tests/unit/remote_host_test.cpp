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

// AES-GCM goes first only where nobody chose the ciphers: what ssh prints with
// the configuration in force is what it prints with none.
TEST(RemoteHost, CipherPreferencePutsAesGcmFirstOnlyWhereTheDefaultsHold) {
  const std::string defaults =
      "user root\nciphers chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,"
      "aes128-gcm@openssh.com,aes256-gcm@openssh.com\nmacs umac-64-etm@openssh.com\n";
  const std::vector<std::string> preferred{
      "-o",
      "Ciphers=aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
      "aes128-ctr,aes192-ctr,aes256-ctr"};
  const struct {
    std::string configured, defaults;
    std::vector<std::string> options;
  } cases[] = {
      {defaults, defaults, preferred},
      // The other lines may differ (a user name, a port set in ssh_config).
      {"user alice\n" + defaults.substr(defaults.find('\n') + 1), defaults, preferred},
      // The user's or the system's choice, even one that only reorders the defaults.
      {"ciphers aes256-ctr\n", defaults, {}},
      {"ciphers aes128-ctr,chacha20-poly1305@openssh.com,aes192-ctr,aes256-ctr,"
       "aes128-gcm@openssh.com,aes256-gcm@openssh.com\n",
       defaults,
       {}},
      // An ssh without AES-GCM, or one whose configuration could not be read.
      {"ciphers chacha20-poly1305@openssh.com,aes128-ctr\n",
       "ciphers chacha20-poly1305@openssh.com,aes128-ctr\n",
       {}},
      {"", defaults, {}},
      {defaults, "", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(cipherPreference(c.configured, c.defaults), c.options);
  }
}

}  // namespace korvane
