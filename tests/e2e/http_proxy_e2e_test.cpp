// The libcurl transport against the shared table of proxy cases (the WinHTTP
// transport runs the same table under Wine, in http_win32_test.cpp).
#include "proxy_table.h"
#include "sandbox.h"

namespace korvane {

namespace {

TEST(HttpProxyE2E, SharedProxyTable) {
  const SandboxInfo& sb = sandbox();
  ScopedEnv ca("SSL_CERT_FILE", sb.caFile);
  proxy_table::run(sb);
}

}  // namespace

}  // namespace korvane
