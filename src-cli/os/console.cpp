/*
 * Platform-neutral Output pieces: one shared sink that drops text, escape stripping, and a string
 * collector whose writes and reads take the same mutex.
 */
#include "os/console.h"

namespace korvane {

namespace {

class DiscardOutput : public Output {
 public:
  void write(std::string_view) override {}
};

}  // namespace

Output& discardOutput() {
  static DiscardOutput discard;
  return discard;
}

std::string withoutEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b' || i + 1 >= text.size() || text[i + 1] != '[') {
      out += text[i];
      continue;
    }
    // Skips ESC and "[", then the parameters; the loop's ++i drops the final byte, so
    // "\x1b[31mred" gives "red".
    i += 2;
    while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
  }
  return out;
}

void StringOutput::write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  text_.append(text);
}

std::string StringOutput::text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

}  // namespace korvane
