// Children on Windows: CreateProcessW with a command line quoted so that the
// child's parser (CommandLineToArgvW or the C runtime's, which agree on what
// is produced here) gives back the argument vector. Only the three standard
// handles are inherited: each is an inheritable duplicate made for this one
// child and named in its handle list, so no other handle of this program, and
// nothing another thread is spawning at the same moment, leaks into it.
#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "os/child.h"
#include "os/environment.h"
#include "os/handle_win32.h"
#include "os/interrupt.h"
#include "os/wide_win32.h"

namespace korvane {

namespace {

// Quotes one argument by the rules that CommandLineToArgvW reverses: an
// argument with no blank or quote goes as it is; otherwise it is put in quotes,
// a quote inside is escaped with a backslash, and backslashes are doubled
// where they come before a quote (an escaped one or the closing one).
void appendArgument(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The program name is read by other rules: up to the next quote when it starts
// with one, else up to the first blank, backslashes taken literally. A file
// name cannot hold a quote, so quoting it whole is always right.
std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring program = toWide(argv[0]);
  std::wstring line;
  if (program.empty() || program.find_first_of(L" \t") != std::wstring::npos) {
    line = L"\"" + program + L"\"";
  } else {
    line = program;
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    line += L' ';
    appendArgument(line, toWide(argv[i]));
  }
  return line;
}

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool endsWithExe(const std::wstring& name) {
  if (name.size() < 4) return false;
  std::wstring tail = name.substr(name.size() - 4);
  for (wchar_t& c : tail) c = static_cast<wchar_t>(std::towlower(c));
  return tail == L".exe";
}

// The names to try for a program: as given when it has an extension, and with
// ".exe" added unless it already ends so.
std::vector<std::wstring> fileNames(const std::wstring& name) {
  std::vector<std::wstring> names;
  size_t base = name.find_last_of(L"\\/:");
  base = base == std::wstring::npos ? 0 : base + 1;
  if (name.find(L'.', base) != std::wstring::npos) names.push_back(name);
  if (!endsWithExe(name)) names.push_back(name + L".exe");
  return names;
}

// The program's file: a name with a folder or drive in it is taken as it is;
// a bare name is searched in the PATH's folders, in order. Unlike CreateProcess
// on its own, the current folder is not searched: a program of the same name in
// the user's project must not stand in for the system's ssh or tar.
std::wstring findProgram(const std::string& program, std::string& error) {
  std::wstring name = toWide(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    for (const auto& candidate : fileNames(name)) {
      if (isFile(candidate)) return candidate;
    }
    error = "no such file";
    return {};
  }
  std::wstring path = toWide(environmentValue("PATH"));
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find(L';', at);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(at, end - at);
    at = end + 1;
    folder.erase(std::remove(folder.begin(), folder.end(), L'"'), folder.end());
    if (folder.empty()) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    for (const auto& candidate : fileNames(name)) {
      if (isFile(folder + candidate)) return folder + candidate;
    }
  }
  error = "not found on the PATH";
  return {};
}

// A Unicode environment block, sorted by name without regard to case as
// Windows expects.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const auto& e : env) entries.push_back(toWide(e));
  auto key = [](const std::wstring& e) {
    std::wstring k = e.substr(0, e.find(L'=', 1));
    for (wchar_t& c : k) c = static_cast<wchar_t>(std::towupper(c));
    return k;
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const std::wstring& a, const std::wstring& b) { return key(a) < key(b); });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// One inheritable handle made for the child's standard stream, closed once the
// child has been created (the child holds its own copy by then).
UniqueFile childEnd(Wire wire, NativeFile file, DWORD stdHandle, bool input, std::string& error) {
  HANDLE self = GetCurrentProcess();
  HANDLE source = nullptr;
  if (wire == Wire::Inherit) {
    source = GetStdHandle(stdHandle);
  } else if (wire == Wire::File) {
    if (file == kNoFile) {
      error = "no file given for a standard stream";
      return {};
    }
    source = asHandle(file);
  }
  if (source && source != INVALID_HANDLE_VALUE) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(self, source, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      error = win32ErrorText(GetLastError());
      return {};
    }
    return UniqueFile(asFile(copy));
  }
  // Wire::Null, or a program that has no such stream of its own to hand on.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", input ? GENERIC_READ : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) {
    error = win32ErrorText(GetLastError());
    return {};
  }
  return UniqueFile(asFile(nul));
}

// The attribute list that limits inheritance to the given handles.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Child Child::spawn(const std::vector<std::string>& argv, const Wiring& wiring,
                   const std::vector<std::string>* env, const std::string& cwd) {
  Child child;
  if (argv.empty()) {
    child.error_ = "cannot start a program without a name";
    return child;
  }
  std::string error;
  auto fail = [&] {
    child.error_ = "cannot start " + argv[0] + ": " + error;
    return std::move(child);
  };
  std::wstring program = findProgram(argv[0], error);
  if (program.empty()) return fail();

  UniqueFile in = childEnd(wiring.in, wiring.inFile, STD_INPUT_HANDLE, true, error);
  if (!in.valid()) return fail();
  UniqueFile out = childEnd(wiring.out, wiring.outFile, STD_OUTPUT_HANDLE, false, error);
  if (!out.valid()) return fail();
  UniqueFile err = childEnd(wiring.err, wiring.errFile, STD_ERROR_HANDLE, false, error);
  if (!err.valid()) return fail();

  HandleList inherited({asHandle(in.get()), asHandle(out.get()), asHandle(err.get())});
  if (!inherited.get()) {
    error = win32ErrorText(GetLastError());
    return fail();
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = asHandle(in.get());
  si.StartupInfo.hStdOutput = asHandle(out.get());
  si.StartupInfo.hStdError = asHandle(err.get());
  si.lpAttributeList = inherited.get();

  std::wstring line = commandLine(argv);
  std::wstring block = env ? environmentBlock(*env) : std::wstring();
  std::wstring folder = cwd.empty() ? std::wstring() : widePath(cwd);
  PROCESS_INFORMATION pi{};
  // While the console closes (or the session ends) a child attached to it
  // would be ended with it: the clean-up started then runs without one.
  DWORD detached = sessionEnding() ? DETACHED_PROCESS : 0;
  // A process group of its own: the console's Ctrl-C and Ctrl-Break reach
  // this program alone, which decides what to stop. A child that saw the
  // Ctrl-C too could end before the partial results were fetched.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                          CREATE_NEW_PROCESS_GROUP | detached,
                      env ? block.data() : nullptr, cwd.empty() ? nullptr : folder.c_str(),
                      &si.StartupInfo, &pi)) {
    error = win32ErrorText(GetLastError());
    return fail();
  }
  CloseHandle(pi.hThread);
  child.pid_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  return child;
}

// Also gives back the process handle, which Windows keeps until it is closed.
void Child::reap() {
  if (pid_ <= 0) return;
  if (!status_) {
    stop(true);
    wait();
  }
  CloseHandle(reinterpret_cast<HANDLE>(pid_));
  pid_ = -1;
}

ExitStatus Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) {
    ExitStatus s;
    s.error = error_;
    return s;
  }
  auto status = waitFor(std::chrono::milliseconds(INFINITE));
  return status ? *status : ExitStatus{true, -1, "cannot wait for the child"};
}

std::optional<ExitStatus> Child::waitFor(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return wait();
  HANDLE process = reinterpret_cast<HANDLE>(pid_);
  DWORD ms = timeout.count() >= INFINITE
                 ? INFINITE
                 : static_cast<DWORD>(std::max<long long>(timeout.count(), 0));
  DWORD rc = WaitForSingleObject(process, ms);
  if (rc == WAIT_TIMEOUT) return std::nullopt;
  DWORD code = 0;
  if (rc != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code)) {
    status_ = ExitStatus{true, -1, win32ErrorText(GetLastError())};
  } else {
    status_ = ExitStatus{true, static_cast<int>(code), {}};
  }
  return status_;
}

// A console program alone cannot be asked to end on Windows, so both ways end
// it at once, with the status that the matching POSIX signal would leave.
void Child::stop(bool hard) {
  if (pid_ > 0 && !status_) {
    TerminateProcess(reinterpret_cast<HANDLE>(pid_), hard ? kKilledCode : kStoppedCode);
  }
}

// Windows has no signal for a broken pipe: the write itself fails.
void ignoreBrokenPipes() {}

}  // namespace korvane
