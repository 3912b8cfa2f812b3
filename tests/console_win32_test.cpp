// Standard output on Windows: UTF-8 bytes unchanged when redirected, UTF-16
// characters with the escape sequences interpreted when it is a console.
#include "console.h"
#include "win32_test_support.h"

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

}  // namespace
