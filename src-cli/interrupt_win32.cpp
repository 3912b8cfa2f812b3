// Ctrl-C on Windows. The console runs the handler on a thread of its own, not
// inside a signal, so it may take a lock; the foreground child is held as a
// duplicate of its process handle, which stays valid however long the Child
// itself lives.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "console.h"
#include "interrupt.h"

namespace {

// The statuses Child::stop leaves, as a POSIX parent would see them.
constexpr UINT kStoppedCode = 128 + 15;
constexpr UINT kKilledCode = 128 + 9;
constexpr UINT kInterruptedExit = 130;

std::atomic<int> g_interrupts{0};
std::atomic<bool> g_exitAtOnce{true};
std::mutex g_foregroundMu;
HANDLE g_foreground = nullptr;  // guarded by g_foregroundMu
// An interrupt that arrived while no child was named: the next one named is
// asked to stop in its place. One that reached a child is spent, so that the
// run can still start the children that clean up after it.
bool g_undelivered = false;  // guarded by g_foregroundMu

BOOL WINAPI onControl(DWORD) {
  int count = g_interrupts.fetch_add(1) + 1;
  std::lock_guard<std::mutex> lock(g_foregroundMu);
  if (count > 1 || g_exitAtOnce.load()) {
    consoleOutput().write("\x1b[0m\n");
    if (g_foreground) TerminateProcess(g_foreground, kKilledCode);
    // At once, as _exit does: no exit handlers run while other threads work.
    TerminateProcess(GetCurrentProcess(), kInterruptedExit);
  }
  if (g_foreground) {
    TerminateProcess(g_foreground, kStoppedCode);
  } else {
    g_undelivered = true;
  }
  return TRUE;
}

}  // namespace

void catchInterrupts() {
  SetConsoleCtrlHandler(onControl, TRUE);
}

bool interrupted() {
  return g_interrupts.load() > 0;
}

void setExitOnInterrupt(bool atOnce) {
  g_exitAtOnce.store(atOnce);
}

void setForegroundChild(Child* child) {
  HANDLE copy = nullptr;
  if (child && child->started()) {
    HANDLE self = GetCurrentProcess();
    DuplicateHandle(self, reinterpret_cast<HANDLE>(child->id()), self, &copy, PROCESS_TERMINATE,
                    FALSE, 0);
  }
  bool stopNow = false;
  {
    std::lock_guard<std::mutex> lock(g_foregroundMu);
    std::swap(g_foreground, copy);
    if (g_foreground) stopNow = std::exchange(g_undelivered, false);
  }
  if (copy) CloseHandle(copy);
  if (stopNow) child->stop(false);
}

bool waitForInterrupt(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!interrupted() && std::chrono::steady_clock::now() < deadline) {
    Sleep(20);
  }
  if (!interrupted()) return false;
  std::lock_guard<std::mutex> lock(g_foregroundMu);
  g_undelivered = false;
  return true;
}
