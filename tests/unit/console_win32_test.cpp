// Standard output on Windows: UTF-8 bytes unchanged when redirected, UTF-16
// characters with the escape sequences interpreted when it is a console.
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "os/console.h"
#include "sandbox_state.h"
#include "scoped_env.h"
#include "win32_test_support.h"

namespace korvane {

namespace {

using namespace win32_test;

// Points the program's standard output elsewhere for one scope.
class StdoutTo {
 public:
  explicit StdoutTo(HANDLE h) : old_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    SetStdHandle(STD_OUTPUT_HANDLE, h);
  }
  ~StdoutTo() { SetStdHandle(STD_OUTPUT_HANDLE, old_); }

 private:
  HANDLE old_;
};

const std::string kLine =
    "\x1b[2K\r\x1b[34m [1/6] \x1b[32mConnected (Balance: \xe2\x82\xac"
    "12.40)\x1b[0m (0.8s)\n\xe2\xa0\x8b \xe2\x94\x81 \xe2\x9c\x93";

TEST(ConsoleWin32, RedirectedOutputIsTheUtf8Bytes) {
  TempFolder scratch;
  Result<CreatedFile> created = createUniqueFile(scratch.path(), "out-", ".txt");
  ASSERT_TRUE(created) << created.error();
  UniqueFile file = std::move(created->file);
  const std::string path = created->path;
  {
    StdoutTo redirect(reinterpret_cast<HANDLE>(file.get()));
    consoleOutput().write(kLine);
    // Not UTF-8: passed on as it is.
    consoleOutput().write("\xff\xfe!");
  }
  file.reset();
  EXPECT_EQ(readWholeFile(path, 1000).value_or("<unreadable>"), kLine + "\xff\xfe!");
}

// A fresh screen buffer on the console this process has; without one (output
// redirected, as under Wine without a terminal) there is nothing to test.
// scripts/test-win.sh runs this test once more on a terminal. Wine's console
// does not interpret escape sequences, so only the characters are checked.
TEST(ConsoleWin32, ConsoleGetsTheCharactersAndTerminalProcessing) {
  HANDLE buffer = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (buffer == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console: standard output is redirected";
  DWORD mode = 0;
  ASSERT_TRUE(GetConsoleMode(buffer, &mode));
  SetConsoleMode(buffer, mode & ~ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  {
    StdoutTo redirect(buffer);
    consoleOutput().write(
        "\xe2\xa0\x8b \xe2\x82\xac"
        "12.40 \xe2\x9c\x93");
  }
  ASSERT_TRUE(GetConsoleMode(buffer, &mode));
  EXPECT_TRUE(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  wchar_t text[16] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(buffer, text, 10, {0, 0}, &read));
  EXPECT_EQ(std::wstring(text, read),
            L"\u280b \u20ac"
            L"12.40 \u2713");
  CloseHandle(buffer);
}

BOOL WINAPI swallowControl(DWORD) {
  return TRUE;
}

// korvane.exe switches the console to terminal processing while it runs and
// puts back the mode it found when it ends: normally, and when Ctrl-C ends it
// at once (during step 1, with the service not answering). Needs the console
// that scripts/test-win.sh gives this test on a terminal, and the sandbox.
TEST(ConsoleWin32, KorvanePutsBackTheModeItFound) {
  HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD start = 0;
  if (!GetConsoleMode(console, &start)) GTEST_SKIP() << "no console: standard output is redirected";
  std::string state = environmentValue("KORVANE_SANDBOX_STATE");
  if (state.empty()) GTEST_SKIP() << "KORVANE_SANDBOX_STATE is not set: no sandbox to talk to";
  Result<SandboxInfo> sb = sandboxFromState(state);
  ASSERT_TRUE(sb) << state << ": " << sb.error();
  const DWORD plain = start & ~ENABLE_VIRTUAL_TERMINAL_PROCESSING;
  ASSERT_TRUE(SetConsoleMode(console, plain));
  const std::string korvane = joinPath(binaryFolder(), "korvane.exe");

  EXPECT_EQ(runProcess({korvane}, {Wire::Null, Wire::Inherit, Wire::Inherit}).code, 1);
  DWORD after = 0;
  ASSERT_TRUE(GetConsoleMode(console, &after));
  EXPECT_EQ(after, plain) << "after a usage error";

  TempFolder home;
  writeFile(home.file(".korvane\\.kv_token"), "tk\n");
  writeFile(home.file(".korvane\\.kv_ident"), "key\n");
  ScopedEnv profile("USERPROFILE", home.path());
  writeScenario(sb->scenariosDir, "console-silent", {{"never_answer", true}});
  ScopedEnv api("KORVANE_API_URL", sb->httpUrl + "/s/console-silent");
  const size_t before = readFile(sb->requestsLog).size();
  // Started as a console starts it, in the console's process group (every
  // Child has one of its own, which Wine's Ctrl-C does not reach).
  std::wstring line = L"\"" + toWide(korvane) + L"\" nvidia-smi";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  struct Process {
    HANDLE h;
    ~Process() {
      TerminateProcess(h, 1);
      CloseHandle(h);
    }
  } child{pi.hProcess};
  // Waiting for its ticket: the service has the request.
  for (int i = 0; i < 200; ++i) {
    if (readFile(sb->requestsLog).size() > before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  SetConsoleCtrlHandler(swallowControl, TRUE);
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  DWORD ended = WaitForSingleObject(child.h, 10000);
  SetConsoleCtrlHandler(swallowControl, FALSE);
  ASSERT_EQ(ended, WAIT_OBJECT_0) << "korvane.exe did not end on Ctrl-C";
  DWORD code = 0;
  GetExitCodeProcess(child.h, &code);
  EXPECT_EQ(code, 130u);
  ASSERT_TRUE(GetConsoleMode(console, &after));
  EXPECT_EQ(after, plain) << "after Ctrl-C";
  SetConsoleMode(console, start);
}

}  // namespace

}  // namespace korvane
