/*
 * Tests the service client: decoding ticket answers and error messages from JSON bodies, checking
 * the base address and building endpoint URLs, finding and trimming the stored token, and what
 * requestTicket and sendTelemetry put in their requests. FakeTransport stands in for HTTP by
 * recording each request and returning one fixed HttpResult. Tests can therefore check both what
 * was sent and what was made of the answer, and an empty record proves nothing was sent.
 * KORVANE_API_URL and the home variable are set per test through ScopedEnv, and TokenFile builds a
 * temporary home holding the token file.
 */
#include "service/service_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "os/files.h"
#include "scoped_env.h"

namespace korvane {

namespace {

// A transport that records each request and hands back a fixed result.
struct FakeTransport {
  // Requests in the order they were made. Tests check its size to show that a refused input never
  // reached the transport.
  std::vector<HttpRequest> seen;
  // The default answer is status 200 with an empty object. Its last field marks a body that
  // arrived whole; an answer with false there and a short body decodes to no ticket.
  HttpResult answer = HttpResponse{200, "{}", true};
  // The lambda captures this, so the FakeTransport must outlive every call made through the
  // transport it returns.
  HttpTransport fn() {
    return [this](const HttpRequest& r) {
      seen.push_back(r);
      return answer;
    };
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Compares every ticket field. label, which is the body or a case name, tells which case failed.
void expectTicket(const CliTicket& got, const CliTicket& want, const std::string& label) {
  EXPECT_EQ(got.Ticket, want.Ticket) << label;
  EXPECT_EQ(got.Host, want.Host) << label;
  EXPECT_EQ(got.SSHPort, want.SSHPort) << label;
  EXPECT_EQ(got.ScudaPort, want.ScudaPort) << label;
  EXPECT_DOUBLE_EQ(got.UserBalance, want.UserBalance) << label;
  EXPECT_EQ(got.SchedulerScript, want.SchedulerScript) << label;
}

// Keys match without regard to case, and only top-level keys count. A field of the wrong JSON
// type, a non-integer port, or an integer outside int64 is left at its default while the other
// fields are filled; user_balance takes any number, even one beyond int64. Text after a complete
// first object is ignored, but a broken object or a non-object fills nothing.
TEST(DecodeTicket, FillsFieldsByTheAnswerRules) {
  struct Case {
    std::string body;
    CliTicket want;
  } cases[] = {
      {R"({"host":"10.0.0.7","ssh_port":22,"user_balance":3.2})", {"", "10.0.0.7", 22, 0, 3.2, ""}},
      {R"({"ticket":"t1","host":"h","ssh_port":2222,"scuda_port":14833,"user_balance":-1.5,)"
       R"("scheduler_script":"s.py"})",
       {"t1", "h", 2222, 14833, -1.5, "s.py"}},
      // 22.0 and "22" are not integers; only that field stays empty.
      {R"({"host":"h","ssh_port":22.0,"user_balance":3})", {"", "h", 0, 0, 3, ""}},
      {R"({"host":"h","ssh_port":"22","user_balance":3})", {"", "h", 0, 0, 3, ""}},
      {R"({"host":"h","ssh_port":2e1,"user_balance":1e-3})", {"", "h", 0, 0, 0.001, ""}},
      {R"({"HOST":"h","SSH_PORT":22,"User_Balance":2})", {"", "h", 22, 0, 2, ""}},
      {R"({"host":"h","ssh_port":22} and then {"host":"other")", {"", "h", 22, 0, 0, ""}},
      {R"({"host":null,"ssh_port":22,"ticket":null})", {"", "", 22, 0, 0, ""}},
      {R"({"host":{"host":"inner"},"ssh_port":[22],"user_balance":true,"ticket":"t"})",
       {"t", "", 0, 0, 0, ""}},
      {R"({"meta":{"host":"inner","ssh_port":1},"list":[{"host":"x"}],"scuda_port":9})",
       {"", "", 0, 9, 0, ""}},
      {R"({"host":5,"ticket":false,"scheduler_script":1.5,"gpu":"a100"})", {}},
      {R"({"ssh_port":9223372036854775807,"scuda_port":-9223372036854775808})",
       {"", "", INT64_MAX, INT64_MIN, 0, ""}},
      {R"({"ssh_port":9223372036854775808,"scuda_port":-9223372036854775809,)"
       R"("user_balance":18446744073709551616})",
       {"", "", 0, 0, 18446744073709551616.0, ""}},
      // Not a well-formed object: nothing is filled, not even what came first.
      {R"({"host":"h","ssh_port":22)", {}},
      {R"({"host":"h","ssh_port":22,})", {}},
      {"", {}},
      {" \n", {}},
      {"null", {}},
      {R"([{"host":"h"}])", {}},
      {R"("host")", {}},
      {"<html>502 Bad Gateway</html>", {}},
  };
  for (const auto& c : cases) expectTicket(decodeTicket(c.body), c.want, c.body);
}

TEST(ServiceMessage, TakesErrorThenMessageMadeSafe) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"error":"no GPU available","message":"ignored"})", "no GPU available"},
      {R"({"message":"token expired"})", "token expired"},
      {R"({"error":"bad\u001b[31m\nline\u009b"})", "bad [31m line"},
      {R"({"error":5,"host":"h"})", ""},
      {"not json", ""},
      {R"({"error":")" + std::string(199, 'x') + "\u00e9\"}", std::string(199, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceMessage(c.body), c.want) << c.body;
}

// Only trailing slashes are removed, all of them, and a trailing space stops the trim. getAPIURL
// uses the default when the variable is unset or empty, but not when it trims to nothing: "///"
// gives "".
TEST(BaseUrl, TrailingSlashesAndDefault) {
  EXPECT_EQ(trimBaseUrl("https://x.dev//"), "https://x.dev");
  EXPECT_EQ(trimBaseUrl("/"), "");
  EXPECT_EQ(trimBaseUrl(" https://x.dev/ "), " https://x.dev/ ");
  EXPECT_EQ(trimBaseUrl("https://x.dev/base/"), "https://x.dev/base");
  {
    ScopedEnv env("KORVANE_API_URL", nullptr);
    EXPECT_EQ(getAPIURL(), kDefaultApiUrl);
  }
  {
    ScopedEnv env("KORVANE_API_URL", "");
    EXPECT_EQ(getAPIURL(), kDefaultApiUrl);
  }
  {
    ScopedEnv env("KORVANE_API_URL", "///");
    EXPECT_EQ(getAPIURL(), "");
  }
}

// The accepted bases are http or https in any case, a host (a bracketed IPv6 address included),
// and an optional port from 1 to 65535. A user part, spaces or control bytes around or in the
// host, and an unclosed bracket are refused. A space and é in the path are percent-encoded
// instead, as %20 and %C3%A9.
TEST(BaseUrl, EndpointUrlFormsOnlyAbsoluteHttpUrls) {
  struct Case {
    std::string base;
    std::string want;  // empty: refused
  } cases[] = {
      {std::string(kDefaultApiUrl), std::string(kDefaultApiUrl) + "/api/x"},
      {"http://127.0.0.1:8080/base", "http://127.0.0.1:8080/base/api/x"},
      {"HTTPS://Svc.Example:443", "HTTPS://Svc.Example:443/api/x"},
      {"http://[::1]:9000", "http://[::1]:9000/api/x"},
      {"https://x.dev/my base/é", "https://x.dev/my%20base/%C3%A9/api/x"},
      {"", ""},
      {"korvane.dev", ""},
      {"ftp://korvane.dev", ""},
      {"https://", ""},
      {"https:///api", ""},
      {"https://bad host", ""},
      {" https://x.dev", ""},
      {"https://x.dev ", ""},
      {"https://x.dev:0", ""},
      {"https://x.dev:65536", ""},
      {"https://x.dev:", ""},
      {"https://x.dev:8o", ""},
      {"https://user:pw@x.dev", ""},
      {"https://[::1", ""},
      {"https://x.dev\r\n", ""},
  };
  // ok() must agree with whether a URL was expected, so a case cannot pass by returning an empty
  // string.
  for (const auto& c : cases) {
    Result<std::string> r = endpointUrl(c.base, "/api/x");
    EXPECT_EQ(r.value_or(""), c.want) << c.base;
    EXPECT_EQ(r.ok(), !c.want.empty()) << c.base << ": " << (r ? "" : r.error());
  }
  // The exact wording of the host and scheme errors is pinned, with the given base quoted.
  EXPECT_EQ(endpointUrl("https://bad host", "/api/x").error(),
            "the service address \"https://bad host\" has an invalid host name");
  EXPECT_EQ(endpointUrl("", "/api/x").error(),
            "the service address \"\" does not start with http:// or https://");
}

// Only Unicode white space at either end is removed: NEL, no-break space, the U+2000 range, the
// line and paragraph separators and ideographic space count. The BOM and zero-width space do not
// count, and stray bytes such as a bare 0x85 or a lone 0xc2 stay as they are.
TEST(Token, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"tok\n", "tok"},
      {"\r\n\t\v\f tok \r\n", "tok"},
      {"\u0085tok\u00a0", "tok"},
      {"\u1680\u2000\u200a\u2028\u2029tok\u202f\u205f\u3000", "tok"},
      {"\ufefftok\n", "\ufefftok"},
      {"to k\u00a0en", "to k\u00a0en"},
      {"", ""},
      {" \n\u3000", ""},
      {"\xfftok\xc2", "\xfftok\xc2"},
      {"tok\x85", "tok\x85"},
      {"tok\u200b", "tok\u200b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimToken(c.in), c.want) << c.in;
}

// The variable that names the user's home folder.
#ifdef _WIN32
constexpr const char* kHomeVariable = "USERPROFILE";
#else
constexpr const char* kHomeVariable = "HOME";
#endif

// A fresh home folder under the temporary folder, holding an empty .korvane.
class TokenFile : public ::testing::Test {
 protected:
  // The random number gives the test a new folder, and create_directory fails SetUp if that name
  // already exists. Permissions are cut to the owner before .korvane is made inside.
  void SetUp() override {
    std::random_device random;
    home_ = joinPath(tempFolder(), "korvane-token-" + std::to_string(random()));
    // Passing the bytes through u8string makes std::filesystem read home_ as UTF-8, so dir_ and
    // home_ name the same folder.
    dir_ = std::filesystem::path(std::u8string(home_.begin(), home_.end()));
    ASSERT_TRUE(std::filesystem::create_directory(dir_)) << home_;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    std::filesystem::create_directory(dir_ / ".korvane");
  }
  // remove_all also takes what a test left inside, such as the folder made in the token file's
  // place.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& content) {
    // Binary mode keeps the \r\n and BOM bytes as written, which the trimming expectations depend
    // on.
    std::ofstream(dir_ / ".korvane" / ".kv_token", std::ios::binary) << content;
  }
  std::string home_;
  std::filesystem::path dir_;
};

TEST_F(TokenFile, ReadsTrimmedTokenFromHome) {
  ScopedEnv home(kHomeVariable, home_);
  write("\ufeffsecret-token\r\n");
  // getJWT reads .korvane/.kv_token under the home variable and trims it. The leading BOM survives
  // because it is not white space to trimToken.
  Result<std::string> r = getJWT();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "\ufeffsecret-token");
}

// A token file that is there but cannot be read says why, naming the file.
TEST_F(TokenFile, MissingOrBlankIsNotLoggedInAndUnreadableSaysWhy) {
  ScopedEnv home(kHomeVariable, home_);
  // With no token file, and below with only white space in it, the answer is the same "not logged
  // in".
  Result<std::string> r = getJWT();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not logged in");
  for (const char* blank : {"", " \r\n\t\u00a0\n"}) {
    write(blank);
    r = getJWT();
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error(), "not logged in");
  }
  std::filesystem::remove(dir_ / ".korvane" / ".kv_token");
  const std::filesystem::path token = dir_ / ".korvane" / ".kv_token";
  // A folder in the token's place exists but cannot be read as a file. This gives "cannot read"
  // with the path and a reason rather than "not logged in".
  std::filesystem::create_directory(token);
  r = getJWT();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot read " + token.string() + ": ")) << r.error();
}

TEST_F(TokenFile, WithoutHomeReadsFromCurrentFolder) {
  write("relative\n");
  // With the home variable unset, .korvane/.kv_token is looked up from the current folder, so the
  // test moves into dir_ for the call.
  ScopedEnv home(kHomeVariable, nullptr);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  Result<std::string> r = getJWT();
  // The old folder is restored before the assertions, so a failure does not leave the process in a
  // folder TearDown removes.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "relative");
}

TEST(RequestTicket, SendsEmptyPostWithOnlyAuthorization) {
  // The doubled trailing slash is trimmed, leaving one slash before /api/gpu/request-ticket.
  ScopedEnv url("KORVANE_API_URL", "http://127.0.0.1:8080//");
  FakeTransport fake;
  fake.answer = HttpResponse{200, R"({"host":"10.0.0.7","ssh_port":22,"user_balance":3.2})", true};
  // Once the newline is trimmed the header reads "Bearer tok-1". The request itself has an empty
  // body, no other header, and a ten-second limit.
  Result<TicketAnswer> r = requestTicket(trimToken("tok-1\n"), fake.fn());
  ASSERT_EQ(fake.seen.size(), 1u);
  const HttpRequest& req = fake.seen[0];
  EXPECT_EQ(req.url, "http://127.0.0.1:8080/api/gpu/request-ticket");
  EXPECT_EQ(req.headers, (Headers{{"Authorization", "Bearer tok-1"}}));
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.timeLimit, std::chrono::seconds(10));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  expectTicket(r->ticket, {"", "10.0.0.7", 22, 0, 3.2, ""}, "ticket");
}

// Tokens go out exactly as given, even empty or holding a tab or BOM. A line break, a carriage
// return, NUL or DEL stops the request with one fixed error.
TEST(RequestTicket, TokenRules) {
  ScopedEnv url("KORVANE_API_URL", "http://127.0.0.1:8080");
  struct Case {
    std::string token;
    bool sent;
    std::string authorization;
  } cases[] = {
      {"", true, "Bearer "},
      {"a\tb", true, "Bearer a\tb"},
      {"\ufefftok", true, "Bearer \ufefftok"},
      {"line1\nline2", false, ""},
      {"tok\r", false, ""},
      {std::string("a\0b", 3), false, ""},
      {"tok\x7f", false, ""},
  };
  for (const auto& c : cases) {
    FakeTransport fake;
    Result<TicketAnswer> r = requestTicket(c.token, fake.fn());
    // A refused token must leave seen empty, showing the check comes before the transport is
    // called.
    ASSERT_EQ(fake.seen.size(), c.sent ? 1u : 0u) << c.token;
    if (c.sent) {
      EXPECT_EQ(fake.seen[0].headers, (Headers{{"Authorization", c.authorization}}));
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "the stored token holds a line break or another control character");
    }
  }
}

// endpointUrl refuses each of these bases, so requestTicket returns a non-empty error without
// calling the transport.
TEST(RequestTicket, UnusableBaseUrlSendsNothing) {
  for (const char* base : {"/", "korvane.dev", "https://bad host"}) {
    ScopedEnv url("KORVANE_API_URL", base);
    FakeTransport fake;
    Result<TicketAnswer> r = requestTicket("tok", fake.fn());
    EXPECT_TRUE(fake.seen.empty()) << base;
    ASSERT_FALSE(r) << base;
    EXPECT_NE(r.error(), "") << base;
  }
}

// Any HTTP status gives a TicketAnswer carrying the status, the decoded ticket and the service
// message. Only a failure of the transport itself is an error.
TEST(RequestTicket, AnyResponseGivesATicketNoResponseAnError) {
  ScopedEnv url("KORVANE_API_URL", "http://127.0.0.1:8080");
  FakeTransport fake;
  fake.answer = HttpResponse{503, R"({"host":"h","ssh_port":22,"error":"no GPU available"})", true};
  Result<TicketAnswer> r = requestTicket("tok", fake.fn());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->serviceMessage, "no GPU available");
  expectTicket(r->ticket, {"", "h", 22, 0, 0, ""}, "error status");

  // With the whole-body flag false, the body decodes to an empty ticket, even when the JSON it
  // holds is complete.
  fake.answer = HttpResponse{200, R"({"host":"h","ssh_po)", false};
  r = requestTicket("tok", fake.fn());
  ASSERT_TRUE(r) << r.error();
  expectTicket(r->ticket, {}, "cut body");

  // Whole JSON that arrived before the connection closed early is still no answer.
  fake.answer = HttpResponse{200, R"({"host":"h","ssh_port":22})", false};
  expectTicket(requestTicket("tok", fake.fn())->ticket, {}, "body ended before its length");

  // At the size bound the rest counts as absent and the kept part is read.
  std::string huge = R"({"host":"h","ssh_port":22})" + std::string(kMaxResponseBody, ' ');
  // When the body is exactly kMaxResponseBody long, the flag is ignored and the kept prefix is
  // decoded: here host "h" and port 22.
  fake.answer = HttpResponse{200, huge.substr(0, kMaxResponseBody), false};
  expectTicket(requestTicket("tok", fake.fn())->ticket, {"", "h", 22, 0, 0, ""}, "size bound");

  // The transport's error text comes back unchanged as requestTicket's error.
  fake.answer = fail("cannot reach the service at 127.0.0.1:8080: connection refused");
  r = requestTicket("tok", fake.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot reach the service at 127.0.0.1:8080: connection refused");
}

// A 401 or 403 reports the token rejected whatever host the body names. 402 asks for credit, and
// 429 and 503 say the service is busy. With 200 or 500, a refusal comes only when the host is
// empty or the port is outside 1 to 65535. A service message, when present, follows the status
// inside the parentheses.
TEST(RefusedTicket, SaysWhatToDoUnlessHostAndPortAreUsable) {
  const std::string noHost = "No usable GPU host in the ticket ";
  const struct {
    TicketAnswer answer;
    std::optional<std::string> reason;
    bool tokenRejected = false;
  } cases[] = {
      {{{"", "h", 22, 0, 0, ""}, 200, ""}, std::nullopt},
      {{{"", "h", 1, 0, 0, ""}, 200, ""}, std::nullopt},
      {{{"", "h", 65535, 0, 0, ""}, 200, ""}, std::nullopt},
      {{{"", "", 22, 0, 0, ""}, 200, ""}, noHost + "(HTTP 200)"},
      {{{"", "h", 65536, 0, 0, ""}, 200, ""}, noHost + "(HTTP 200)"},
      {{{"", "h", 0, 0, 0, ""}, 500, "no GPU available"}, noHost + "(HTTP 500: no GPU available)"},
      // The status decides, whatever host the body names.
      {{{"", "h", 22, 0, 0, ""}, 401, "bad token"},
       "The service rejected your token (HTTP 401: bad token)",
       true},
      {{{"", "", 0, 0, 0, ""}, 403, ""}, "The service rejected your token (HTTP 403)", true},
      {{{"", "", 0, 0, 0, ""}, 402, "balance 0.00"},
       "No credit left on your account (HTTP 402: balance 0.00); top it up and run the command "
       "again"},
      {{{"", "", 0, 0, 0, ""}, 429, ""}, "The service is busy (HTTP 429); try again later"},
      {{{"", "h", 22, 0, 0, ""}, 503, "no GPU available"},
       "The service is busy (HTTP 503: no GPU available); try again later"},
  };
  for (const auto& c : cases) {
    std::optional<TicketRefusal> refused = refusedTicket(c.answer);
    // Any failure inside the loop is labelled with the case's status.
    SCOPED_TRACE(c.answer.status);
    ASSERT_EQ(refused.has_value(), c.reason.has_value());
    if (!refused) continue;
    EXPECT_EQ(refused->why, *c.reason);
    EXPECT_EQ(refused->tokenRejected, c.tokenRejected);
  }
}

TEST(Telemetry, EncodesTextsByteForByte) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"Success: train.py", R"("Success: train.py")"},
      {"a<b&c", R"("a\u003cb\u0026c")"},
      {"x>y", R"("x\u003ey")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"é€😀", "\"é€😀\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // The struct fields are level, step, message and command, in the order the JSON keys appear.
    std::string body = encodeTelemetry({"INFO", 6, c.text, ""});
    EXPECT_EQ(body, R"({"level":"INFO","step":6,"message":)" + c.json + R"(,"command":""})")
        << c.text;
  }
  // step is printed as a full signed 64-bit decimal, INT64_MIN included, and empty strings still
  // appear as keys.
  EXPECT_EQ(encodeTelemetry({"", INT64_MIN, "", ""}),
            R"({"level":"","step":-9223372036854775808,"message":"","command":""})");
}

TEST(Telemetry, SendsRecordWithCommandLine) {
  ScopedEnv url("KORVANE_API_URL", "http://127.0.0.1:8080/");
  FakeTransport fake;
  // The arguments are joined with single spaces into command, and the first argument is kept as
  // given. The request also carries a JSON content type and a five-second limit.
  setCommandLine({"korvane", "train.py", "--epochs", "3"});
  sendTelemetry("tok", 6, "Success: train.py", "INFO", fake.fn());
  ASSERT_EQ(fake.seen.size(), 1u);
  const HttpRequest& req = fake.seen[0];
  EXPECT_EQ(req.url, "http://127.0.0.1:8080/api/gpu/telemetry");
  EXPECT_EQ(req.headers,
            (Headers{{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(req.body, R"({"level":"INFO","step":6,"message":"Success: train.py",)"
                      R"("command":"korvane train.py --epochs 3"})");
  EXPECT_EQ(req.timeLimit, std::chrono::seconds(5));

  // One argument holding a space reads the same as two arguments.
  setCommandLine({"/usr/bin/korvane", "a<b&c", R"(say "x")", "a b"});
  sendTelemetry("tok", 6, "Success: a<b&c", "INFO", fake.fn());
  setCommandLine({"/usr/bin/korvane", "a<b&c", R"(say "x")", "a", "b"});
  sendTelemetry("tok", 6, "Success: a<b&c", "INFO", fake.fn());
  ASSERT_EQ(fake.seen.size(), 3u);
  EXPECT_EQ(fake.seen[1].body, R"({"level":"INFO","step":6,"message":"Success: a\u003cb\u0026c",)"
                               R"("command":"/usr/bin/korvane a\u003cb\u0026c say \"x\" a b"})");
  EXPECT_EQ(fake.seen[2].body, fake.seen[1].body);
  // Empties the stored command line so later sends start with none.
  setCommandLine({});
}

// Neither an unusable base URL nor a token holding a line break reaches the transport. Nothing is
// read from sendTelemetry's result, so seen is the only sign.
TEST(Telemetry, UnusableUrlOrTokenSendsNothing) {
  FakeTransport fake;
  {
    ScopedEnv url("KORVANE_API_URL", "/");
    sendTelemetry("tok", 6, "m", "INFO", fake.fn());
  }
  ScopedEnv url("KORVANE_API_URL", "http://127.0.0.1:8080");
  sendTelemetry("two\nlines", 6, "m", "INFO", fake.fn());
  EXPECT_TRUE(fake.seen.empty());
}

}  // namespace

}  // namespace korvane
