// The child that the Windows process tests start. Its first argument says what
// it does; everything it writes is raw bytes (UTF-8 for text):
//   args A...   writes each later argument as CommandLineToArgvW splits the
//               command line, each followed by a NUL byte; exits 3 when the C
//               runtime's own split disagrees
//   cat         copies standard input to standard output, then exits 0
//   out T / err T   writes T to standard output / standard error
//   exit N      exits with status N
//   sleep MS    waits MS milliseconds, then exits 0; Ctrl-C does not stop it
//   idle MS     the same, Ctrl-C left as the process was started with it: a
//               Ctrl-C that reaches it ends it
//   env NAME    writes the variable's value
//   cwd         writes the current folder
//   trust FILE / distrust FILE   adds the PEM certificate in FILE to the
//               user's root store / removes it; exits 1 when that fails. Only
//               for a Wine prefix made for the tests: on Windows itself adding
//               a root asks the user.
#include <windows.h>

#include <shellapi.h>
#include <wincrypt.h>

#include <string>

#include "utf8_win32.h"

namespace {

// Adds or removes a root; the store is closed at once, so that processes
// started afterwards see the change.
int changeRoot(const wchar_t* file, bool add) {
  HANDLE h = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  char pem[65536];
  DWORD got = 0;
  BOOL read = ReadFile(h, pem, sizeof pem, &got, nullptr);
  CloseHandle(h);
  BYTE der[65536];
  DWORD size = sizeof der;
  if (!read ||
      !CryptStringToBinaryA(pem, got, CRYPT_STRING_BASE64HEADER, der, &size, nullptr, nullptr))
    return 1;
  HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
  if (!root) return 1;
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, size);
  BOOL ok = FALSE;
  if (cert && add) {
    ok = CertAddCertificateContextToStore(root, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  } else if (cert) {
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    ok = found && CertDeleteCertificateFromStore(found);
  }
  if (cert) CertFreeCertificateContext(cert);
  CertCloseStore(root, 0);
  return ok ? 0 : 1;
}

void put(DWORD stream, const std::string& bytes) {
  DWORD done = 0;
  WriteFile(GetStdHandle(stream), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring mode = argv[1];
  if (mode == L"args") {
    int count = 0;
    wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
    std::string out;
    bool same = count == argc;
    for (int i = 2; i < count; ++i) {
      out += utf8(split[i]);
      out += '\0';
      if (same && std::wstring(split[i]) != argv[i]) same = false;
    }
    LocalFree(split);
    put(STD_OUTPUT_HANDLE, out);
    return same ? 0 : 3;
  }
  if (mode == L"cat") {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got) {
      put(STD_OUTPUT_HANDLE, std::string(buffer, got));
    }
    return 0;
  }
  if (mode == L"cwd") {
    wchar_t folder[32768];
    if (!GetCurrentDirectoryW(32768, folder)) return 1;
    put(STD_OUTPUT_HANDLE, utf8(folder));
    return 0;
  }
  if (argc < 3) return 2;
  if (mode == L"out") put(STD_OUTPUT_HANDLE, utf8(argv[2]));
  if (mode == L"err") put(STD_ERROR_HANDLE, utf8(argv[2]));
  if (mode == L"exit") return _wtoi(argv[2]);
  if (mode == L"trust" || mode == L"distrust") return changeRoot(argv[2], mode == L"trust");
  if (mode == L"sleep") SetConsoleCtrlHandler(nullptr, TRUE);
  if (mode == L"sleep" || mode == L"idle") Sleep(static_cast<DWORD>(_wtoi(argv[2])));
  if (mode == L"env") {
    wchar_t value[32768];
    DWORD n = GetEnvironmentVariableW(argv[2], value, 32768);
    if (n == 0 || n >= 32768) return 1;
    put(STD_OUTPUT_HANDLE, utf8(value));
  }
  return 0;
}
