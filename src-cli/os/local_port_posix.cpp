#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os/local_port.h"
#include "os/native_file.h"

namespace korvane {

std::optional<std::string> localPortRefusal(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return lastErrorText();
  // As ssh does: a port whose last connection is still closing is free.
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> refused;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(s, 1) != 0) {
    refused = lastErrorText();
  }
  ::close(s);
  return refused;
}

}  // namespace korvane
