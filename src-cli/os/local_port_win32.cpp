/*
 * Tries the loopback port with a throwaway socket inside its own WSAStartup and WSACleanup pair,
 * so callers need no socket setup; the Windows error text of any failing step is the answer.
 */
#include <winsock2.h>

#include "os/local_port.h"
#include "os/wide_win32.h"

namespace korvane {

std::optional<std::string> localPortRefusal(int port) {
  WSADATA data;
  // WSAStartup returns its error instead of setting WSAGetLastError, so that code goes straight to
  // the text.
  if (int failed = WSAStartup(MAKEWORD(2, 2), &data)) return win32ErrorText(failed);
  std::optional<std::string> refused;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    refused = win32ErrorText(WSAGetLastError());
  } else {
    // Without it Windows lets a second listener share a port that another
    // program holds.
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<u_short>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(s, 1) != 0) {
      refused = win32ErrorText(WSAGetLastError());
    }
    closesocket(s);
  }
  WSACleanup();
  return refused;
}

}  // namespace korvane
