// Feeds arbitrary texts to the telemetry encoder. The input is split at the
// byte FF (never part of UTF-8) into level, step, message and command, missing
// fields empty; the step field is a decimal number, 0 when it is not one. The
// output must be compact strict JSON with exactly the keys level, step, message
// and command in that order, none of the characters that the encoder promises
// to escape may appear raw, and a JSON reader must get the texts back: equal to
// the inputs where they are valid UTF-8, with U+FFFD for each byte that is not.
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "service/service_client.h"

namespace korvane {

namespace {

std::vector<std::string_view> splitFields(std::string_view input) {
  std::vector<std::string_view> fields;
  while (fields.size() < 3) {
    std::size_t at = input.find('\xff');
    if (at == std::string_view::npos) break;
    fields.push_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  fields.push_back(input);
  fields.resize(4);
  return fields;
}

std::int64_t stepOf(std::string_view text) {
  std::int64_t step = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), step);
  return error == std::errc() && end == text.data() + text.size() ? step : 0;
}

// Outside strings the output holds no white space; inside them no raw byte
// below U+0020, no '<', '>' or '&', and no U+2028 or U+2029.
void checkRawBytes(const std::string& json) {
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    check(static_cast<unsigned char>(c) >= 0x20, "raw control character in the output");
    check(c != '<' && c != '>' && c != '&', "raw '<', '>' or '&' in the output");
    check(json.compare(i, 3, "\xe2\x80\xa8") != 0 && json.compare(i, 3, "\xe2\x80\xa9") != 0,
          "raw line or paragraph separator in the output");
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else {
      check(c != ' ', "white space between tokens");
      inString = c == '"';
    }
  }
}

}  // namespace

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> fields =
      splitFields(std::string_view(reinterpret_cast<const char*>(data), size));
  TelemetryLog log{std::string(fields[0]), stepOf(fields[1]), std::string(fields[2]),
                   std::string(fields[3])};

  const std::string json = encodeTelemetry(log);
  checkRawBytes(json);
  // Throws, and so stops the run, on anything that is not strict JSON.
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(json);

  check(parsed.is_object() && parsed.size() == 4, "not an object of four keys");
  const char* const keys[] = {"level", "step", "message", "command"};
  std::size_t index = 0;
  for (const auto& [key, value] : parsed.items()) {
    check(key == keys[index++], "keys out of order");
  }
  check(parsed.at("step").is_number_integer() && parsed.at("step").get<std::int64_t>() == log.Step,
        "step does not read back");
  check(parsed.at("level") == withReplacementCharacters(log.Level), "level does not read back");
  check(parsed.at("message") == withReplacementCharacters(log.Message),
        "message does not read back");
  check(parsed.at("command") == withReplacementCharacters(log.Command),
        "command does not read back");
  return 0;
}

}  // namespace korvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return korvane::fuzzOne(data, size);
}
