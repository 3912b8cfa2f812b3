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

void StringOutput::write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  text_.append(text);
}

std::string StringOutput::text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

}  // namespace korvane
