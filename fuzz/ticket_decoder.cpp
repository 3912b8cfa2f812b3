// Feeds arbitrary bytes to the decoder of the service's answers. Beyond not
// crashing: decoding is deterministic; text after a complete JSON value does
// not matter; for an answer that is one well-formed object, each field holds
// exactly what a plain JSON reader finds under its key; and the service's
// explanation is always fit for a console line.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "service/service_client.h"

namespace korvane {

namespace {

bool sameTicket(const CliTicket& a, const CliTicket& b) {
  return a.Ticket == b.Ticket && a.Host == b.Host && a.SSHPort == b.SSHPort &&
         a.ScudaPort == b.ScudaPort && a.UserBalance == b.UserBalance &&
         a.SchedulerScript == b.SchedulerScript;
}

std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The value under the key that matches name without regard to ASCII case;
// null when there is none.
const nlohmann::json& valueOf(const nlohmann::json& object, const std::string& name) {
  static const nlohmann::json kNone;
  for (const auto& [key, value] : object.items()) {
    if (asciiLower(key) == name) return value;
  }
  return kNone;
}

std::string textOf(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::int64_t integerOf(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
  }
  return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

double realOf(const nlohmann::json& v) {
  return v.is_number() ? v.get<double>() : 0.0;
}

// The ticket a plain reader makes of a body that is exactly one JSON object
// whose top-level keys are all different even without regard to case; false
// for any other body, where duplicate keys leave the outcome open.
bool referenceTicket(std::string_view body, CliTicket& ticket) {
  std::vector<std::string> keys;
  auto collectKeys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key)
      keys.push_back(asciiLower(parsed.get<std::string>()));
    return true;
  };
  nlohmann::json object = nlohmann::json::parse(body, collectKeys, false);
  if (!object.is_object()) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  ticket.Ticket = textOf(valueOf(object, "ticket"));
  ticket.Host = textOf(valueOf(object, "host"));
  ticket.SSHPort = integerOf(valueOf(object, "ssh_port"));
  ticket.ScudaPort = integerOf(valueOf(object, "scuda_port"));
  ticket.UserBalance = realOf(valueOf(object, "user_balance"));
  ticket.SchedulerScript = textOf(valueOf(object, "scheduler_script"));
  return true;
}

void checkServiceMessage(const std::string& message) {
  check(message.size() <= 200, "service message longer than 200 bytes");
  check(isValidUtf8(message), "service message is not valid UTF-8");
  check(message.empty() || message.back() != ' ', "service message ends in a space");
  for (std::size_t i = 0; i < message.size(); ++i) {
    auto b = static_cast<unsigned char>(message[i]);
    bool c1 = b == 0xc2 && i + 1 < message.size() &&
              static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(message[i + 1]) <= 0x9f;
    check(b >= 0x20 && b != 0x7f && !c1, "service message holds a control character");
  }
}

}  // namespace

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  CliTicket first = decodeTicket(body);
  check(sameTicket(first, decodeTicket(body)), "decoding the same body twice differs");

  if (nlohmann::json::accept(body)) {
    std::string extended = std::string(body) + " }{\"host\":\"other\"} trailing";
    check(sameTicket(first, decodeTicket(extended)),
          "text after the JSON value changed the ticket");
  }

  CliTicket expected;
  if (referenceTicket(body, expected)) {
    check(sameTicket(first, expected), "a field differs from what a plain JSON reader finds");
  }

  checkServiceMessage(serviceMessage(body));
  return 0;
}

}  // namespace korvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return korvane::fuzzOne(data, size);
}
