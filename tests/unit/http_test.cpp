// The pieces of the HTTP exchange that both transports share.
#include "service/http.h"

#include <gtest/gtest.h>

namespace korvane {

namespace {

// Two hex digits of either case after '%' decode to one byte; any other '%' stays as written, so
// in "%%41" the first '%' is kept and "%41" becomes 'A'.
TEST(Http, PercentDecoding) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"kv%20user%40corp", "kv user@corp"},
      {"%41%4a%4A", "AJJ"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%2", "%zz%2"},
      {"%%41", "%A"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecoded(c.in), c.out) << c.in;
}

// Entries are comma-separated and trimmed; a name matches itself or any subdomain, ignoring case
// and a leading dot; a numeric address only matches whole or by CIDR, where a prefix over 32
// matches nothing; "*" exempts every host, and a blank list exempts none.
TEST(Http, NoProxyExemptions) {
  struct {
    const char* host;
    const char* list;
    bool exempt;
  } cases[] = {
      {"127.0.0.2", "localhost, 127.0.0.2", true},
      {"api.example.com", ".example.com", true},
      {"api.example.com", "example.com", true},
      {"HOST.Example.COM", "example.com", true},
      {"badexample.com", "example.com", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"11.1.2.3", "0.0.0.0/0", true},
      {"10.1.2.3", "10.0.0.0/33", false},
      {"1.2.3.4", "2.3.4", false},
      {"[::1]", "::1", true},
      {"anything", "*", true},
      {"anything", "", false},
      {"anything", " , ,", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exemptFromProxy(c.host, c.list), c.exempt) << c.host << " in \"" << c.list << "\"";
}

}  // namespace

}  // namespace korvane
