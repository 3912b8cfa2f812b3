#include "upload/ignore_rules.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "os/files.h"

namespace korvane {

namespace {

// An ignore file larger than this is refused rather than read whole.
constexpr std::size_t kIgnoreFileLimit = 1 << 20;

// What one piece of a glob matches.
enum class Piece {
  Char,          // the character c
  AnyChar,       // "?": one character but "/"
  Star,          // "*": a run of characters without "/"
  AnyFolders,    // "**/" as whole components: "" or whole components each ending in "/"
  AnythingLeft,  // a trailing "/**" (or a glob that is "**"): whatever is left
  Set,           // "[...]": one character of the set but "/"
};

struct Token {
  Piece piece = Piece::Char;
  char c = 0;
  bool negated = false;                       // Set
  std::vector<std::pair<char, char>> ranges;  // Set: inclusive byte ranges
  std::vector<int (*)(int)> classes;          // Set: "[:alpha:]" and the like
};

Token simple(Piece piece, char c = 0) {
  Token token;
  token.piece = piece;
  token.c = c;
  return token;
}

std::optional<int (*)(int)> namedClass(std::string_view name) {
  static const std::pair<std::string_view, int (*)(int)> kClasses[] = {
      {"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank}, {"cntrl", iscntrl},
      {"digit", isdigit}, {"graph", isgraph}, {"lower", islower}, {"print", isprint},
      {"punct", ispunct}, {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit},
  };
  for (const auto& [known, test] : kClasses) {
    if (known == name) return test;
  }
  return std::nullopt;
}

// Parses the set that starts after the "[" at glob[at]; moves at past its "]".
// Nothing when the set never closes or names an unknown class.
std::optional<Token> parseSet(std::string_view glob, std::size_t& at) {
  Token token;
  token.piece = Piece::Set;
  if (at < glob.size() && (glob[at] == '!' || glob[at] == '^')) {
    token.negated = true;
    ++at;
  }
  for (bool first = true; at < glob.size(); first = false) {
    char c = glob[at];
    if (c == ']' && !first) {
      ++at;
      return token;
    }
    if (c == '[' && at + 1 < glob.size() && glob[at + 1] == ':') {
      std::size_t end = glob.find(":]", at + 2);
      if (end == std::string_view::npos) return std::nullopt;
      std::optional<int (*)(int)> test = namedClass(glob.substr(at + 2, end - at - 2));
      if (!test) return std::nullopt;
      token.classes.push_back(*test);
      at = end + 2;
      continue;
    }
    if (c == '\\') {
      if (++at == glob.size()) return std::nullopt;
      c = glob[at];
    }
    ++at;
    char last = c;
    if (at + 1 < glob.size() && glob[at] == '-' && glob[at + 1] != ']') {
      at += 1;
      if (glob[at] == '\\' && ++at == glob.size()) return std::nullopt;
      last = glob[at++];
    }
    token.ranges.emplace_back(c, last);
  }
  return std::nullopt;
}

// The glob as pieces; nothing when it cannot be matched at all.
std::optional<std::vector<Token>> tokenize(std::string_view glob) {
  std::vector<Token> tokens;
  for (std::size_t at = 0; at < glob.size();) {
    char c = glob[at];
    if (c == '*') {
      std::size_t start = at;
      while (at < glob.size() && glob[at] == '*') ++at;
      bool wholeComponent = (start == 0 || glob[start - 1] == '/') &&
                            (at == glob.size() || glob[at] == '/') && at - start >= 2;
      if (!wholeComponent) {
        tokens.push_back(simple(Piece::Star));
      } else if (at == glob.size()) {
        tokens.push_back(simple(Piece::AnythingLeft));
      } else {
        tokens.push_back(simple(Piece::AnyFolders));
        ++at;  // the "/" belongs to the piece
      }
    } else if (c == '?') {
      tokens.push_back(simple(Piece::AnyChar));
      ++at;
    } else if (c == '[') {
      ++at;
      std::optional<Token> set = parseSet(glob, at);
      if (!set) return std::nullopt;
      tokens.push_back(std::move(*set));
    } else {
      if (c == '\\') {
        if (++at == glob.size()) return std::nullopt;
        c = glob[at];
      }
      tokens.push_back(simple(Piece::Char, c));
      ++at;
    }
  }
  return tokens;
}

bool inSet(const Token& set, char c) {
  bool found = false;
  for (auto [first, last] : set.ranges) {
    // Bytes compare unsigned, so a range may end at or above 0x80.
    auto byte = [](char b) { return static_cast<unsigned char>(b); };
    found = found || (byte(first) <= byte(c) && byte(c) <= byte(last));
  }
  for (int (*test)(int) : set.classes) {
    found = found || test(static_cast<unsigned char>(c)) != 0;
  }
  return found != set.negated;
}

// Backtracking over the pieces, each (piece, position) pair decided at most
// once, so that no glob takes more than pieces x characters steps.
class Matcher {
 public:
  Matcher(const std::vector<Token>& tokens, std::string_view text)
      : tokens_(tokens), text_(text), seen_((tokens.size() + 1) * (text.size() + 1), kUnknown) {}

  bool matches(std::size_t i, std::size_t j) {
    std::int8_t& known = seen_[i * (text_.size() + 1) + j];
    if (known == kUnknown) known = decide(i, j) ? 1 : 0;
    return known == 1;
  }

 private:
  static constexpr std::int8_t kUnknown = -1;

  bool decide(std::size_t i, std::size_t j) {
    if (i == tokens_.size()) return j == text_.size();
    const Token& token = tokens_[i];
    bool more = j < text_.size();
    switch (token.piece) {
      case Piece::Char:
        return more && text_[j] == token.c && matches(i + 1, j + 1);
      case Piece::AnyChar:
        return more && text_[j] != '/' && matches(i + 1, j + 1);
      case Piece::Set:
        return more && text_[j] != '/' && inSet(token, text_[j]) && matches(i + 1, j + 1);
      case Piece::Star:
        for (std::size_t k = j;; ++k) {
          if (matches(i + 1, k)) return true;
          if (k == text_.size() || text_[k] == '/') return false;
        }
      case Piece::AnyFolders:
        if (matches(i + 1, j)) return true;
        for (std::size_t k = j; k < text_.size(); ++k) {
          if (text_[k] == '/' && matches(i + 1, k + 1)) return true;
        }
        return false;
      case Piece::AnythingLeft:
        return true;
    }
    return false;
  }

  const std::vector<Token>& tokens_;
  std::string_view text_;
  std::vector<std::int8_t> seen_;
};

// The line without its trailing spaces, except those escaped with "\".
std::string_view trimTrailingSpaces(std::string_view line) {
  std::size_t keep = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      keep = ++i + 1;
    } else if (line[i] != ' ') {
      keep = i + 1;
    }
  }
  return line.substr(0, keep);
}

}  // namespace

struct GlobPieces {
  std::vector<Token> tokens;
};

namespace {

std::shared_ptr<const GlobPieces> takeApart(std::string_view glob) {
  std::optional<std::vector<Token>> tokens = tokenize(glob);
  if (!tokens) return nullptr;
  return std::make_shared<const GlobPieces>(GlobPieces{std::move(*tokens)});
}

bool piecesMatch(const GlobPieces* pieces, std::string_view text) {
  return pieces && Matcher(pieces->tokens, text).matches(0, 0);
}

}  // namespace

bool globMatches(std::string_view glob, std::string_view text) {
  return piecesMatch(takeApart(glob).get(), text);
}

namespace {

// The ignore file's bytes as UTF-8 text: a UTF-8 byte-order mark dropped, and
// UTF-16 led by its mark decoded.
std::string textOf(std::string_view bytes) {
  if (bytes.starts_with("\xef\xbb\xbf")) return std::string(bytes.substr(3));
  if (bytes.starts_with("\xff\xfe")) return utf16ToUtf8(bytes.substr(2), false);
  if (bytes.starts_with("\xfe\xff")) return utf16ToUtf8(bytes.substr(2), true);
  return std::string(bytes);
}

}  // namespace

IgnoreRules parseIgnoreRules(std::string_view bytes) {
  const std::string decoded = textOf(bytes);
  std::string_view text = decoded;
  IgnoreRules rules;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    line = trimTrailingSpaces(line);
    if (line.empty()) continue;
    IgnoreRule rule;
    if (line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.folderOnly = true;
      line.remove_suffix(1);
    }
    rule.anchored = line.find('/') != std::string_view::npos;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    rule.glob = std::string(line);
    rule.pieces = takeApart(rule.glob);
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool isIgnored(const IgnoreRules& rules, std::string_view path, bool isFolder) {
  std::string_view lastName = path.substr(path.rfind('/') + 1);
  for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule) {
    if (rule->folderOnly && !isFolder) continue;
    if (piecesMatch(rule->pieces.get(), rule->anchored ? path : lastName)) return !rule->negated;
  }
  return false;
}

Result<IgnoreRules> readIgnoreFile(const std::string& folder) {
  std::string path = joinPath(folder, kIgnoreFileName);
  Result<FileInfo> status = fileStatus(path, true);
  if (!status) return IgnoreRules{};
  if (status->kind != EntryKind::Regular) return fail(path + " is not a file");
  if (status->size > kIgnoreFileLimit) return fail(path + " is larger than 1 MiB");
  Result<std::string> text = readWholeFile(path, kIgnoreFileLimit);
  if (!text) return fail("cannot read " + path + ": " + text.error());
  return parseIgnoreRules(*text);
}

Result<IgnoreRules> uploadIgnoreRules(const FileInfo& target, const std::string& absolutePath) {
  if (target.kind != EntryKind::Folder) return IgnoreRules{};
  return readIgnoreFile(absolutePath);
}

}  // namespace korvane
