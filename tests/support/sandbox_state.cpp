/*
 * Turns the sandbox's state.json text into a SandboxInfo, reads and empties the ticket service's
 * JSON-lines request log, publishes scenario files, and picks headers and bodies out of recorded
 * requests. The functions keep no state of their own; they share only the files that SandboxInfo
 * names (requestsLog, scenariosDir), which the service writes or reads on its side, so
 * parseSandboxState comes first and the others take the paths it yields.
 */
#include "sandbox_state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "os/files.h"
#include "test_support.h"

namespace korvane {

// A missing key or a value of the wrong type throws from at() or the conversion; the catch turns
// that into a failed Result with the library's message, so a partly filled SandboxInfo is never
// returned.
Result<SandboxInfo> parseSandboxState(const std::string& text, const SandboxPathName& localName) {
  // Only keys naming local files go through this; ports, keys and the host's folders are read as
  // they are.
  auto path = [&](const nlohmann::json& j, const char* key) {
    std::string value = j.at(key);
    return localName ? localName(value) : value;
  };
  SandboxInfo s;
  try {
    auto j = nlohmann::json::parse(text);
    s.dir = path(j, "dir");
    s.sshPort = j.at("ssh_port");
    s.sshPortRekeyed = j.at("ssh_port_rekeyed");
    s.hostKeyAPub = j.at("host_key_a_pub");
    s.hostKeyBPub = j.at("host_key_b_pub");
    s.clientKey = path(j, "client_key");
    s.httpPort = j.at("http_port");
    s.http2Port = j.at("http2_port");
    s.httpsPort = j.at("https_port");
    s.httpsWrongPort = j.at("https_wrong_port");
    s.proxyPort = j.at("proxy_port");
    s.proxyAuthPort = j.at("proxy_auth_port");
    s.proxyAuthUser = j.at("proxy_auth_user");
    s.proxyAuthPassword = j.at("proxy_auth_password");
    s.proxyAuthLog = path(j, "proxy_auth_log");
    s.caFile = path(j, "ca_file");
    // The host's folders are names on the GPU host, not here.
    s.hostHome = j.at("host_home");
    s.hostBin = j.at("host_bin");
    s.requestsLog = path(j, "requests_log");
    s.proxyLog = path(j, "proxy_log");
    s.scenariosDir = path(j, "scenarios_dir");
    s.pid = j.at("pid");
    s.linkPort = j.at("link_port");
    s.linkHttpPort = j.at("link_http_port");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  s.httpUrl = "http://127.0.0.1:" + std::to_string(s.httpPort);
  s.http2Url = "http://127.0.0.2:" + std::to_string(s.http2Port);
  s.httpsUrl = "https://127.0.0.1:" + std::to_string(s.httpsPort);
  s.httpsWrongUrl = "https://127.0.0.1:" + std::to_string(s.httpsWrongPort);
  s.proxyUrl = "http://127.0.0.1:" + std::to_string(s.proxyPort);
  s.linkHttpUrl = "http://127.0.0.1:" + std::to_string(s.linkHttpPort);
  return s;
}

std::vector<nlohmann::json> readServiceRequests(const std::string& requestsLog) {
  std::vector<nlohmann::json> requests;
  for (const std::string& line : splitText(readFile(requestsLog))) {
    // Blank lines are skipped, so a trailing newline adds no entry; a log that cannot be read
    // comes back from readFile as "" and gives an empty list.
    if (!line.empty()) requests.push_back(nlohmann::json::parse(line));
  }
  return requests;
}

void clearServiceLog(const std::string& requestsLog) {
  std::error_code ignored;
  // The error is ignored: a log that does not exist yet stays absent, which reads as no requests.
  std::filesystem::resize_file(fsPath(requestsLog), 0, ignored);
}

void writeScenario(const std::string& scenariosDir, const std::string& name,
                   const nlohmann::json& scenario) {
  // Written aside and renamed: the service reads scenarios on every request.
  const std::string path = joinPath(scenariosDir, name + ".json");
  writeFile(path + ".tmp", scenario.dump(), 0644);
  std::error_code error;
  std::filesystem::rename(fsPath(path + ".tmp"), fsPath(path), error);
  // On a failed rename the .tmp file is left behind and the earlier scenario, if any, stays in
  // force.
  if (error) ADD_FAILURE() << "cannot write the scenario " << path << ": " << error.message();
}

std::optional<std::string> requestHeader(const nlohmann::json& request, const std::string& name) {
  for (const auto& header : request.at("headers")) {
    // Both sides are lowercased, so "content-type" finds "Content-Type"; the first match wins and
    // later duplicates are ignored.
    if (asciiLower(header.at(0).get<std::string>()) == asciiLower(name)) return header.at(1);
  }
  return std::nullopt;
}

std::string requestBody(const nlohmann::json& request) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  // Each character adds 6 bits and a byte is taken once 8 are pending, so 4 characters give 3
  // bytes; decoding stops at the first character outside the alphabet, such as '=' padding, and
  // fewer than 8 leftover bits are dropped.
  for (char c : request.at("body_b64").get<std::string>()) {
    auto at = kAlphabet.find(c);
    if (at == std::string::npos) break;
    // Old bits shifting out of the top of bits do no harm: only the low count + 8 bits are ever
    // read.
    bits = (bits << 6) | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

}  // namespace korvane
