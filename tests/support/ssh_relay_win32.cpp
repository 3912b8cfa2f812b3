// The ssh.exe that the Windows end-to-end tests put on korvane.exe's PATH
// under Wine: it relays its argument vector, working folder and standard
// streams over loopback TCP to sandbox/ssh_relay.py, which runs the real ssh
// on the Linux side, and exits with that ssh's status. So korvane's own
// children, pipes, console and interrupt handling do the work, as with the
// system's ssh.exe. The relay's port is in KORVANE_SSH_RELAY_PORT. The frames
// are described in sandbox/ssh_relay.py.
#include <winsock2.h>

#include <windows.h>

#include <string>
#include <thread>

#include "utf8_win32.h"

namespace {

bool sendAll(SOCKET s, const char* data, size_t size) {
  while (size > 0) {
    int n = send(s, data, static_cast<int>(size), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool sendFrame(SOCKET s, unsigned char channel, const char* data, size_t size) {
  unsigned char head[5] = {channel, static_cast<unsigned char>(size >> 24),
                           static_cast<unsigned char>(size >> 16),
                           static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  return sendAll(s, reinterpret_cast<const char*>(head), 5) && sendAll(s, data, size);
}

bool readAll(SOCKET s, char* data, size_t size) {
  while (size > 0) {
    int n = recv(s, data, static_cast<int>(size), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void writeAll(HANDLE out, const char* data, size_t size) {
  while (size > 0) {
    DWORD put = 0;
    if (!WriteFile(out, data, static_cast<DWORD>(size), &put, nullptr) || put == 0) return;
    data += put;
    size -= put;
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t port[16] = {};
  if (!GetEnvironmentVariableW(L"KORVANE_SSH_RELAY_PORT", port, 16)) return 255;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data)) return 255;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(_wtoi(port)));
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address)) return 255;

  wchar_t cwd[32768];
  DWORD n = GetCurrentDirectoryW(32768, cwd);
  std::string invocation = utf8(n ? cwd : L"") + '\0';
  for (int i = 1; i < argc; ++i) invocation += utf8(argv[i]) + '\0';
  if (!sendFrame(s, 9, invocation.data(), invocation.size())) return 255;

  std::thread([s] {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[65536];
    DWORD got = 0;
    while (in && in != INVALID_HANDLE_VALUE && ReadFile(in, buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
      if (!sendFrame(s, 0, buffer, got)) return;
    }
    sendFrame(s, 0, nullptr, 0);
  }).detach();

  std::string body;
  for (;;) {
    unsigned char head[5];
    if (!readAll(s, reinterpret_cast<char*>(head), 5)) return 255;
    size_t size = (size_t{head[1]} << 24) | (size_t{head[2]} << 16) | (size_t{head[3]} << 8) |
                  size_t{head[4]};
    body.resize(size);
    if (size && !readAll(s, body.data(), size)) return 255;
    if (head[0] == 1) writeAll(GetStdHandle(STD_OUTPUT_HANDLE), body.data(), size);
    if (head[0] == 2) writeAll(GetStdHandle(STD_ERROR_HANDLE), body.data(), size);
    if (head[0] == 3 && size == 4) {
      auto* b = reinterpret_cast<unsigned char*>(body.data());
      int code = static_cast<int>((unsigned{b[0]} << 24) | (unsigned{b[1]} << 16) |
                                  (unsigned{b[2]} << 8) | unsigned{b[3]});
      // At once: the reader of standard input may still be waiting.
      ExitProcess(static_cast<UINT>(code));
    }
  }
}
