/*
 * Parses korvane's own options into a CommandLine and checks the target before any remote work is
 * done. parseCommandLine walks argv from index 1, setting fields until "--", the first word not
 * starting with "-", or the end; everything from there on becomes words. portNumber and
 * portForward check the values given to -L. looksLikePath, missingTarget and uploadHint then read
 * the parsed words.
 */
#include "run/command_line.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "os/files.h"

namespace korvane {

namespace {

constexpr std::string_view kColourOption = "--color=";

Result<ColourChoice> colourChoice(std::string_view when) {
  if (when == "auto") return ColourChoice::Auto;
  if (when == "always") return ColourChoice::Always;
  if (when == "never") return ColourChoice::Never;
  return fail("--color takes auto, always or never");
}

constexpr const char* kForwardUsage = "-L takes PORT or LOCAL:REMOTE, each from 1 to 65535";

// A port in decimal, 1 to 65535; 0 for anything else.
int portNumber(std::string_view digits) {
  // Allowing at most five digits keeps stoi from overflowing. For example, "65536" passes this
  // check but is turned into 0 below, and "0" and "" also give 0, which callers reject.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return 0;
  }
  int port = std::stoi(std::string(digits));
  return port <= 65535 ? port : 0;
}

Result<PortForward> portForward(std::string_view ports) {
  std::size_t colon = ports.find(':');
  int local = portNumber(ports.substr(0, colon));
  // Without a colon the remote port equals the local one: "8888" gives {8888, 8888}, "8080:80"
  // gives {8080, 80}, and ":80" fails because its empty local part gives 0.
  int remote = colon == std::string_view::npos ? local : portNumber(ports.substr(colon + 1));
  if (local == 0 || remote == 0) return fail(kForwardUsage);
  return PortForward{local, remote};
}

}  // namespace

Result<CommandLine> parseCommandLine(const std::vector<std::string>& argv) {
  CommandLine line;
  // Index 0 is the program path.
  std::size_t i = 1;
  for (; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "--help" || word == "-h") {
      line.help = true;
      return line;
    }
    if (word == "--version") {
      line.version = true;
      return line;
    }
    if (word == "--") {
      line.optionsEnded = true;
      // The index moves past "--" so that words start after it; a trailing "--" leaves words
      // empty.
      ++i;
      break;
    }
    if (word == "-q" || word == "--quiet") {
      line.quiet = true;
    } else if (word.starts_with(kColourOption)) {
      Result<ColourChoice> choice =
          colourChoice(std::string_view(word).substr(kColourOption.size()));
      if (!choice) return fail(choice.error());
      line.colour = *choice;
    } else if (word == "--sync=off" || word == "--sync=on") {
      line.liveSync = word == "--sync=on";
    } else if (word.starts_with("--sync=")) {
      return fail("--sync takes on or off");
    } else if (word.starts_with("-L")) {
      std::string_view ports = std::string_view(word).substr(2);
      // "-L8080" carries its value in the same word, while a bare "-L" takes the next word
      // whatever it looks like, so "-L -q" fails as a port. A bare "-L" at the end leaves ports
      // empty, which is refused.
      if (ports.empty() && ++i < argv.size()) ports = argv[i];
      Result<PortForward> forward = portForward(ports);
      if (!forward) return fail(forward.error());
      // Only a repeated local port is refused; two forwards to the same remote port are allowed.
      for (const PortForward& earlier : line.forwards) {
        if (earlier.local == forward->local) {
          return fail("-L names the local port " + std::to_string(earlier.local) + " twice");
        }
      }
      line.forwards.push_back(*forward);
    } else if (word.starts_with("-")) {
      return fail("unknown option " + word);
    } else {
      // i stays on the target, so it becomes words[0].
      break;
    }
  }
  line.words.assign(argv.begin() + static_cast<std::ptrdiff_t>(std::min(i, argv.size())),
                    argv.end());
  return line;
}

bool looksLikePath(const std::string& target) {
  // Whitespace or a shell operator rules a word out before "/" is looked at, so "cd a/b; make"
  // counts as a command.
  if (target.find_first_of(" \t\n;|&<>()$`") != std::string::npos) return false;
  if (target.find('/') != std::string::npos) return true;
  // The match is case-sensitive, so "TRAIN.PY" does not count.
  constexpr std::array<std::string_view, 5> kEndings = {".py", ".ipynb", ".cu", ".cpp", ".sh"};
  return std::any_of(kEndings.begin(), kEndings.end(),
                     [&](std::string_view ending) { return target.ends_with(ending); });
}

std::optional<std::string> missingTarget(const CommandLine& line) {
  if (line.optionsEnded || line.words.empty()) return std::nullopt;
  const std::string& target = line.words[0];
  // Links are followed, so a dangling link counts as missing.
  if (!looksLikePath(target) || fileStatus(target, true)) return std::nullopt;
  return target + ": no such file or directory";
}

std::optional<std::string> uploadHint(const CommandLine& line) {
  constexpr std::array<std::string_view, 5> kInterpreters = {"python", "python3", "ipython", "bash",
                                                             "sh"};
  if (line.words.size() < 2) return std::nullopt;
  const std::string& file = line.words[1];
  // Only an exact name matches, so "/usr/bin/python" gets no hint.
  bool interpreter =
      std::find(kInterpreters.begin(), kInterpreters.end(), line.words[0]) != kInterpreters.end();
  // A next word starting with "-" is an option to the interpreter, as in "python -m pkg", so no
  // hint is given.
  if (!interpreter || file.starts_with("-") || !fileStatus(file, true)) return std::nullopt;
  return "hint: to upload and run " + file + ", type: korvane " + file;
}

}  // namespace korvane
