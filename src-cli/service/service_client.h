// The GPU service: where it is, the user's bearer token, the ticket that names
// a GPU host, and the telemetry report sent at the end of a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "os/files.h"
#include "service/http.h"

namespace korvane {

// The ticket decoded from the service's answer; a field the answer did not
// fill stays empty (empty text, 0, 0.0).
struct CliTicket {
  std::string Ticket;           // "ticket"
  std::string Host;             // "host": GPU host name or address for ssh
  std::int64_t SSHPort = 0;     // "ssh_port"
  std::int64_t ScudaPort = 0;   // "scuda_port"
  double UserBalance = 0.0;     // "user_balance": credit in euros
  std::string SchedulerScript;  // "scheduler_script"
  bool BalanceGiven = false;    // whether the answer held a "user_balance"
};

// One telemetry record, sent as compact JSON with its keys in this order.
struct TelemetryLog {
  std::string Level;      // "level"
  std::int64_t Step = 0;  // "step"
  std::string Message;    // "message"
  std::string Command;    // "command": the argument vector joined with single spaces
};

// The base URL used when KORVANE_API_URL is unset or empty.
inline constexpr std::string_view kDefaultApiUrl = "https://korvane.dev";

// The text with every trailing "/" removed; nothing else changes.
std::string trimBaseUrl(std::string_view url);

// The service base URL without a trailing slash: KORVANE_API_URL (read anew on
// each call) trimmed by trimBaseUrl when it is set and not empty, otherwise
// kDefaultApiUrl. A value of only slashes gives the empty text.
std::string getAPIURL();

// The base URL joined with an endpoint path ("/api/..."), with spaces and
// non-ASCII bytes after the host percent-encoded; an error when the result
// would not be an absolute http or https URL with a plain host name (or
// bracketed IPv6 address) and a port from 1 to 65535.
Result<std::string> endpointUrl(std::string_view base, std::string_view path);

// The text without leading and trailing white space: ASCII white space and
// every other Unicode White_Space character (U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). A byte-order mark
// is not white space; bytes that are not valid UTF-8 are kept as they are.
std::string trimToken(std::string_view text);

// The error of getJWT when there is no token file at all.
inline constexpr std::string_view kNotLoggedIn = "not logged in";

// The bearer token from .korvane/.kv_token in home, the user's home folder
// (relative to the current folder when it is unknown, empty), trimmed by trimToken. The
// error is kNotLoggedIn when there is no such file or it holds only white
// space, and "cannot read <path>: <reason>" when there is one that cannot be
// read.
Result<std::string> getJWT(const std::string& home = homeFolder());

// Reads the first JSON value of body (anything after it is ignored) into a
// fresh ticket. Keys match their fields without regard to ASCII letter case;
// unknown keys are ignored. Text fields take only strings, integer fields only
// numbers without fraction or exponent within signed 64 bits, the real field
// any number; any other value leaves that field alone. When the value is not
// well-formed JSON (empty and cut-off bodies included) or not an object, every
// field stays empty.
CliTicket decodeTicket(std::string_view body);

// The service's own explanation in an answer: the text under "error", else
// under "message", of the body's first JSON value, with control characters
// turned into spaces and cut to at most 200 bytes; empty when there is none.
std::string serviceMessage(std::string_view body);

// The service's answer to a ticket request: any response, whatever its status,
// gives a ticket.
struct TicketAnswer {
  CliTicket ticket;
  int status = 0;              // the response's HTTP status
  std::string serviceMessage;  // serviceMessage() of the response body
};

// Why an answer gives no GPU host to use, in a line that says what to do.
struct TicketRefusal {
  bool tokenRejected = false;  // the token is the trouble, not the service
  std::string why;
};

// The refusal in an answer, "(HTTP <status>: <service message>)" after each
// line, the message and its ": " only when the service gave one: 401 and 403
// "The service rejected your token (...)", tokenRejected; 402 "No credit
// left on your account (...); top it up and run the command again"; 429 and
// 503 "The service is busy (...); try again later"; otherwise, when the
// ticket names no host that ssh could reach (an empty host, or a port outside
// 1 to 65535), "No usable GPU host in the ticket (...)". Nothing for a usable
// ticket.
std::optional<TicketRefusal> refusedTicket(const TicketAnswer& answer);

// POSTs an empty body to getAPIURL() + "/api/gpu/request-ticket" with only the
// header "Authorization: Bearer <token>" and a 10 s limit for the whole
// exchange, and decodes the answer with decodeTicket. An error when no HTTP
// response was obtained; nothing is sent when no URL can be formed
// (endpointUrl's error) or when the token holds a control character other than tab.
Result<TicketAnswer> requestTicket(const std::string& token,
                                   const HttpTransport& transport = sendHttp);

// Records the program's argument vector (program path first) once at start;
// sendTelemetry puts it, joined with single spaces, into each record.
void setCommandLine(const std::vector<std::string>& argv);

// The record as compact JSON, keys in the order level, step, message, command.
// Texts escape '"' and '\' with a backslash; \n, \r, \t, \b and \f as such;
// other characters below U+0020 as \u00xx (lower-case hex); '<', '>', '&' as
// \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028 and \u2029; and each byte
// that is not part of valid UTF-8 as \ufffd.
std::string encodeTelemetry(const TelemetryLog& log);

// POSTs the record {level, step, message, recorded command line} to
// getAPIURL() + "/api/gpu/telemetry" with the headers Authorization and
// "Content-Type: application/json" only and a 5 s limit. Best effort: every
// failure is silent, the answer is ignored, nothing is retried.
void sendTelemetry(const std::string& token, std::int64_t step, const std::string& message,
                   const std::string& level, const HttpTransport& transport = sendHttp);

}  // namespace korvane
