/*
 * Builds and checks service URLs, reads the stored login token, asks the service for a GPU ticket
 * and sends telemetry, all through a caller-supplied HttpTransport. Answer bodies go through a SAX
 * reader that keeps only the known top-level fields whose JSON type fits, into an Answer array
 * that ticketOf and messageOf then drain with take. requestTicket checks the URL from getAPIURL
 * and endpointUrl and checks the token with validHeaderText before it calls the transport.
 * refusedTicket turns the status and decoded ticket into a message for the user. The command line
 * stored by setCommandLine is shared under a mutex and added to every telemetry record.
 */
#include "service/service_client.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/text.h"
#include "base/utf8.h"
#include "os/environment.h"
#include "os/files.h"

namespace korvane {

namespace {

constexpr std::chrono::milliseconds kTicketLimit{10000};
constexpr std::chrono::milliseconds kTelemetryLimit{5000};
// The token file is read up to 1 << 20 = 1048576 bytes.
constexpr std::size_t kTokenFileLimit = 1 << 20;
constexpr std::size_t kServiceMessageLimit = 200;

bool isControl(unsigned char b) {
  // Only C0 bytes and DEL count; bytes of 0x80 and up pass, so multi-byte UTF-8 text is not
  // flagged.
  return b < 0x20 || b == 0x7f;
}

bool isWhiteSpace(char32_t c) {
  // These are the code points of Unicode's White_Space property.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The length of the white-space character at the start of s, or 0.
std::size_t leadingSpace(std::string_view s) {
  char32_t cp;
  std::size_t len = decodeUtf8(s, cp);
  // A sequence that does not decode (length 0) counts as no white space, so trimming stops there.
  return len && isWhiteSpace(cp) ? len : 0;
}

// The length of the white-space character at the end of s, or 0. White space
// takes at most three bytes in UTF-8.
std::size_t trailingSpace(std::string_view s) {
  // Tries 1-, 2- and 3-byte suffixes and judges the first one that decodes as exactly that many
  // bytes. A trailing 'a' decodes at length 1 and returns 0 at once. Four-byte characters are
  // never white space, so longer suffixes are not tried.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    char32_t cp;
    if (decodeUtf8(s.substr(s.size() - len), cp) == len) return isWhiteSpace(cp) ? len : 0;
  }
  return 0;
}

// ---- Reading answers ----

enum class Kind { Text, Integer, Real };

struct FieldSpec {
  std::string_view key;
  Kind kind;
};

// The keys of an answer that are read. They differ in more than letter case,
// so a case-insensitive match also finds every exact one.
enum FieldIndex { kTicket, kHost, kSshPort, kScudaPort, kBalance, kScheduler, kError, kMessage };
// The entry order must match FieldIndex, because the enum values index this array and Answer.
constexpr std::array<FieldSpec, 8> kFields = {{
    {"ticket", Kind::Text},
    {"host", Kind::Text},
    {"ssh_port", Kind::Integer},
    {"scuda_port", Kind::Integer},
    {"user_balance", Kind::Real},
    {"scheduler_script", Kind::Text},
    {"error", Kind::Text},
    {"message", Kind::Text},
}};

using Value = std::variant<std::monostate, std::string, std::int64_t, double>;
using Answer = std::array<Value, kFields.size()>;

// Collects the known top-level fields of the first JSON value. Values are only
// kept here; they count once sax_parse has accepted the whole value.
class AnswerReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // One slot per kFields entry, holding monostate when the field is absent or has the wrong type.
  // For a repeated key, the last value of a fitting type wins, and a value of the wrong type
  // leaves an earlier one in place.
  Answer values;

  // Null, booleans and binary never fit a field kind; they only clear the pending key.
  bool null() override { return scalar(std::monostate{}); }
  bool boolean(bool) override { return scalar(std::monostate{}); }
  bool number_integer(number_integer_t v) override { return number(v, static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    // Above the int64 range, only the double is offered, so an Integer field stays empty while a
    // Real field takes it.
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      return number(std::nullopt, static_cast<double>(v));
    return number(static_cast<std::int64_t>(v), static_cast<double>(v));
  }
  // A float never fills an Integer field, even a whole one such as 22.0.
  bool number_float(number_float_t v, const string_t&) override { return number(std::nullopt, v); }
  bool string(string_t& v) override {
    return scalar(pendingKind() == Kind::Text ? Value(std::move(v)) : Value());
  }
  bool binary(binary_t&) override { return scalar(std::monostate{}); }
  bool start_object(std::size_t) override { return open(true); }
  // Keys matter only in the top-level object; an unknown key sets -1 so its value is skipped.
  bool key(string_t& k) override {
    if (depth_ == 1) {
      auto it = std::find_if(kFields.begin(), kFields.end(),
                             [&](const FieldSpec& f) { return equalsIgnoringCase(f.key, k); });
      pending_ = it == kFields.end() ? -1 : static_cast<int>(it - kFields.begin());
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  // Returning false stops sax_parse, which then reports failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::optional<Kind> pendingKind() const {
    if (depth_ != 1 || pending_ < 0) return std::nullopt;
    return kFields[pending_].kind;
  }

  // A value at the top (not an object: the answer is refused) or in a
  // field's place (kept when it has the field's kind).
  bool scalar(Value v) {
    // A bare scalar as the whole document aborts the parse, so readAnswer returns an empty Answer.
    if (depth_ == 0) return false;
    if (depth_ == 1 && pending_ >= 0) {
      if (!std::holds_alternative<std::monostate>(v)) values[pending_] = std::move(v);
      pending_ = -1;
    }
    return true;
  }

  bool number(std::optional<std::int64_t> integer, double real) {
    auto kind = pendingKind();
    if (kind == Kind::Integer && integer) return scalar(*integer);
    // Real fields take any number, while Integer fields take only exact int64 values.
    // "user_balance": 5 is kept as 5.0, but "ssh_port": 22.5 stays absent.
    if (kind == Kind::Real) return scalar(real);
    return scalar(std::monostate{});
  }

  bool open(bool object) {
    // A top-level array is refused like a top-level scalar.
    if (depth_ == 0 && !object) return false;
    // Clearing the pending key before descending drops a field whose value is an object or array.
    pending_ = -1;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  int pending_ = -1;
};

Answer readAnswer(std::string_view body) {
  AnswerReader reader;
  // With strict off, text after the first complete JSON value is ignored.
  bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader,
                                      nlohmann::json::input_format_t::json, false);
  // Any parse failure drops every field, even those already collected.
  return ok ? std::move(reader.values) : Answer{};
}

template <typename T>
T take(Answer& a, FieldIndex i) {
  // Absent or differently typed slots give T{}: empty text, 0 or 0.0. The value is moved out, but
  // the slot keeps its alternative.
  auto* v = std::get_if<T>(&a[i]);
  return v ? std::move(*v) : T{};
}

CliTicket ticketOf(Answer& a) {
  CliTicket t;
  t.Ticket = take<std::string>(a, kTicket);
  t.Host = take<std::string>(a, kHost);
  t.SSHPort = take<std::int64_t>(a, kSshPort);
  t.ScudaPort = take<std::int64_t>(a, kScudaPort);
  t.UserBalance = take<double>(a, kBalance);
  t.SchedulerScript = take<std::string>(a, kScheduler);
  // Still true after take, since moving a double leaves the variant holding a double. This tells
  // an absent balance from a real 0.0.
  t.BalanceGiven = std::holds_alternative<double>(a[kBalance]);
  return t;
}

// The explanation made safe for a console line: no control characters (C1
// ones included), at most kServiceMessageLimit bytes, cut between characters.
std::string messageOf(Answer& a) {
  std::string text = take<std::string>(a, kError);
  // "message" is used only when "error" is absent, empty or not text.
  if (text.empty()) text = take<std::string>(a, kMessage);
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    char32_t cp;
    std::size_t len = decodeUtf8(rest, cp);
    // Undecodable bytes and C0, DEL and C1 controls each become a single space; an undecodable
    // byte is skipped one byte at a time.
    bool control = len == 0 || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
    if (len == 0) len = 1;
    std::size_t add = control ? 1 : len;
    // Stopping before the limit never splits a character. At 198 bytes, a 3-byte character would
    // make 201 > 200, so the result stays at 198.
    if (out.size() + add > kServiceMessageLimit) break;
    if (control) {
      out += ' ';
    } else {
      out.append(rest.substr(0, len));
    }
    rest.remove_prefix(len);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// ---- URLs ----

bool hostChar(char c) {
  // Host names may use only letters, digits and "-._~"; percent escapes and other punctuation are
  // refused.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool ipv6Char(char c) {
  // Only the character set inside brackets is checked, not the address layout.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

bool validPort(std::string_view port) {
  // Inputs longer than five digits are refused before the sum, so it fits an int. "0" is refused,
  // and "080" gives 80.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// The problem with an authority (host and optional port), or empty text.
std::string authorityProblem(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return "holds a user name";
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  // For "[::1]:8080", host is "::1" and port "8080"; anything after ']' other than ':' is refused.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "has an invalid host name";
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return "has an invalid host name";
      hasPort = true;
      port = after.substr(1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), ipv6Char))
      return "has an invalid host name";
  } else {
    // The first colon splits host from port, so "h:1:2" has port "1:2" and fails, and "h:" has an
    // empty port and fails too.
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      hasPort = true;
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return "has no host name";
    if (!std::all_of(host.begin(), host.end(), hostChar)) return "has an invalid host name";
  }
  if (hasPort && !validPort(port)) return "has an invalid port";
  return {};
}

std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // Only spaces and bytes of 0x80 and up are encoded; '%' and other reserved characters pass
    // unchanged. "a b" becomes "a%20b", and "é" (C3 A9) becomes "%C3%A9".
    if (b == ' ' || b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

// ---- Writing telemetry ----

void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    char32_t cp;
    std::size_t len = decodeUtf8(text, cp);
    if (len == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        out += "\\u";
        // Four hex digits, from bits 12 to 15 down to bits 0 to 3; every code point in these cases
        // fits in 16 bits.
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
        break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xf];
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
}

std::mutex commandMutex;
// Written by setCommandLine and read by sendTelemetry; it is empty until setCommandLine runs.
std::string commandLine;

std::string recordedCommandLine() {
  std::lock_guard lock(commandMutex);
  return commandLine;
}

constexpr const char* kTokenProblem =
    "the stored token holds a line break or another control character";

}  // namespace

std::string trimBaseUrl(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string getAPIURL() {
  std::string value = environmentValue("KORVANE_API_URL");
  // An empty variable counts as unset, and then the default is used as written.
  if (!value.empty()) return trimBaseUrl(value);
  return std::string(kDefaultApiUrl);
}

Result<std::string> endpointUrl(std::string_view base, std::string_view path) {
  std::string quoted = "the service address \"" + std::string(base) + "\"";
  // Checked first so that no later error message holds a control character.
  if (std::any_of(base.begin(), base.end(), [](char c) { return isControl(c); }))
    return fail("the service address holds a control character");
  auto sep = base.find("://");
  // Without "://" the scheme is empty and fails the check, so the substr below only runs when sep
  // was found. The scheme is matched in any case and kept as written.
  std::string_view scheme = sep == std::string_view::npos ? "" : base.substr(0, sep);
  if (!equalsIgnoringCase(scheme, "http") && !equalsIgnoringCase(scheme, "https"))
    return fail(quoted + " does not start with http:// or https://");
  std::string_view rest = base.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#', or at the end of the text.
  std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  if (std::string problem = authorityProblem(rest.substr(0, end)); !problem.empty())
    return fail(quoted + " " + problem);
  return std::string(base.substr(0, sep + 3)) + std::string(rest.substr(0, end)) +
         percentEncoded(rest.substr(end)) + percentEncoded(path);
}

std::string trimToken(std::string_view text) {
  while (std::size_t len = leadingSpace(text)) text.remove_prefix(len);
  while (std::size_t len = trailingSpace(text)) text.remove_suffix(len);
  return std::string(text);
}

Result<std::string> getJWT(const std::string& home) {
  std::string path = joinPath(home, joinPath(".korvane", ".kv_token"));
  Result<std::string> content = readWholeFile(path, kTokenFileLimit);
  if (content) {
    std::string token = trimToken(*content);
    // A file that is empty or holds only white space means not logged in.
    if (token.empty()) return fail(std::string(kNotLoggedIn));
    return token;
  }
  // A failed read counts as not logged in when fileStatus(path, false) is false; any other failure
  // reports the read error.
  if (!fileStatus(path, false)) return fail(std::string(kNotLoggedIn));
  return fail("cannot read " + path + ": " + content.error());
}

CliTicket decodeTicket(std::string_view body) {
  Answer a = readAnswer(body);
  return ticketOf(a);
}

std::string serviceMessage(std::string_view body) {
  Answer a = readAnswer(body);
  return messageOf(a);
}

std::optional<TicketRefusal> refusedTicket(const TicketAnswer& answer) {
  // Gives a suffix such as "(HTTP 402: message)".
  std::string http = "(HTTP " + std::to_string(answer.status);
  if (!answer.serviceMessage.empty()) http += ": " + answer.serviceMessage;
  http += ")";
  switch (answer.status) {
    case 401:
    case 403:
      // Only 401 and 403 set the first field to true.
      return TicketRefusal{true, "The service rejected your token " + http};
    case 402:
      return TicketRefusal{false, "No credit left on your account " + http +
                                      "; top it up and run the command again"};
    case 429:
    case 503:
      return TicketRefusal{false, "The service is busy " + http + "; try again later"};
    default:
      break;
  }
  const CliTicket& ticket = answer.ticket;
  // Any other status, success or not, is judged by the ticket alone: it needs a host and an SSH
  // port from 1 to 65535.
  if (!ticket.Host.empty() && ticket.SSHPort >= 1 && ticket.SSHPort <= 65535) return std::nullopt;
  return TicketRefusal{false, "No usable GPU host in the ticket " + http};
}

Result<TicketAnswer> requestTicket(const std::string& token, const HttpTransport& transport) {
  Result<std::string> url = endpointUrl(getAPIURL(), "/api/gpu/request-ticket");
  if (!url) return fail(url.error());
  // The token goes into the Authorization header, so it must pass validHeaderText first.
  if (!validHeaderText(token)) return fail(kTokenProblem);
  HttpRequest request;
  request.url = *url;
  request.headers = {{"Authorization", "Bearer " + token}};
  request.timeLimit = kTicketLimit;
  HttpResult result = transport(request);
  if (!result) return fail(result.error().empty() ? "no answer from the service" : result.error());
  const HttpResponse& response = *result;
  // A body that stopped before its end (the connection closed or the time ran
  // out) is not read at all, even when what arrived parses; one cut at the size
  // bound is read as far as it was kept, the rest counting as absent.
  bool stoppedShort = !response.complete && response.body.size() < request.bodyLimit;
  Answer a = readAnswer(stoppedShort ? std::string_view() : std::string_view(response.body));
  // The status is returned even when the body was not read; refusedTicket decides what it means.
  return TicketAnswer{ticketOf(a), response.status, messageOf(a)};
}

void setCommandLine(const std::vector<std::string>& argv) {
  // Arguments are joined with single spaces and no quoting, before the lock is taken.
  std::string line = joined(argv, " ");
  std::lock_guard lock(commandMutex);
  commandLine = std::move(line);
}

std::string encodeTelemetry(const TelemetryLog& log) {
  // The fields are always written in the order level, step, message, command, with step as a plain
  // decimal integer.
  std::string out = "{\"level\":";
  appendQuoted(out, log.Level);
  out += ",\"step\":" + std::to_string(log.Step) + ",\"message\":";
  appendQuoted(out, log.Message);
  out += ",\"command\":";
  appendQuoted(out, log.Command);
  out += '}';
  return out;
}

void sendTelemetry(const std::string& token, std::int64_t step, const std::string& message,
                   const std::string& level, const HttpTransport& transport) {
  Result<std::string> url = endpointUrl(getAPIURL(), "/api/gpu/telemetry");
  // Any failure here drops the record silently, because nothing is returned.
  if (!url || !validHeaderText(token)) return;
  HttpRequest request;
  request.url = *url;
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = encodeTelemetry({level, step, message, recordedCommandLine()});
  request.timeLimit = kTelemetryLimit;
  // The answer is not used: bodyLimit is 0 and the transport's result is discarded, so failed
  // sends are never reported.
  request.bodyLimit = 0;
  static_cast<void>(transport(request));
}

}  // namespace korvane
