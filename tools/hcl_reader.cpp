/*
 * Turns HCL-style configuration text into a ConfigValue tree, in two passes: Lexer cuts the whole
 * text into a vector of tokens, then Parser walks it by recursive descent and builds nested
 * ConfigMaps. The token vector is the one thing the passes share; its last token is kEnd, which
 * the parser relies on to look ahead without bounds checks. A depth is handed down through the
 * parser's calls and checked against kMaxConfigDepth, which also bounds the recursion. The first
 * error in either pass ends the read, with the line and column it belongs to.
 */
#include "tools/hcl_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"
#include "tools/ascii.h"
#include "tools/config_readers.h"

namespace tovu::tools {

using base::Fail;
using base::Result;
using base::Sprintf;

namespace {

// There is no token for a line break, so the parser sees items on one line just as it sees items
// on separate lines. true and false arrive as kIdent and are told apart in ParseValue.
enum class Tok { kEnd, kIdent, kString, kNumber, kLBrace, kRBrace, kLBracket, kRBracket, kEquals, kComma };

// The text is a copy, already decoded for strings, so tokens do not depend on the source text.
// Line and column are where the token starts and serve error messages.
struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // identifier or number as written; decoded text of a string or heredoc
  int line = 1;
  int column = 1;
};

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// Dots and dashes belong to an identifier, so a.b-c is one token; the parts of a dotted key are
// counted later through KeyParts.
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c) || c == '-' || c == '.'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A single forward scan: i_ is the next unread byte, and line_ and line_start_ must follow every
// line break it passes, or later errors point to the wrong place. Holds views, so text and file
// must outlive it.
class Lexer {
 public:
  Lexer(std::string_view text, std::string_view file) : text_(text), file_(file) {}

  Result<std::vector<Token>> Run() {
    std::vector<Token> out;
    while (true) {
      if (auto err = SkipSpaceAndComments()) return Fail(err);
      Token t;
      // Taken before the token is read, since a heredoc moves line_ on while it is being read.
      t.line = line_;
      t.column = Column();
      if (i_ >= text_.size()) {
        // The end token is pushed even for empty text, so the result is never an empty vector.
        out.push_back(std::move(t));
        return out;
      }
      char c = text_[i_];
      if (auto punct = Punctuation(c)) {
        t.kind = *punct;
        ++i_;
      } else if (IsIdentStart(c)) {
        size_t start = i_;
        while (i_ < text_.size() && IsIdentChar(text_[i_])) ++i_;
        t.kind = Tok::kIdent;
        t.text = std::string(text_.substr(start, i_ - start));
      } else if (IsDigit(c) || (c == '-' && i_ + 1 < text_.size() && IsDigit(text_[i_ + 1]))) {
        size_t start = i_;
        ++i_;
        // A '+' joins the number just after an exponent letter: 1e+5 is one token, while 1+2 stops
        // after the 1 and the '+' is then an unexpected character. The token may still be no
        // number, such as 12abc; ParseNumber rejects that.
        while (i_ < text_.size() && (IsIdentChar(text_[i_]) ||
                                     ((text_[i_] == '+' || text_[i_] == '-') &&
                                      (text_[i_ - 1] == 'e' || text_[i_ - 1] == 'E')))) {
          ++i_;
        }
        t.kind = Tok::kNumber;
        t.text = std::string(text_.substr(start, i_ - start));
      } else if (c == '"') {
        t.kind = Tok::kString;
        if (auto err = ReadString(t.text)) return Fail(err);
      } else if (c == '<' && i_ + 1 < text_.size() && text_[i_ + 1] == '<') {
        t.kind = Tok::kString;
        if (auto err = ReadHeredoc(t.text)) return Fail(err);
      } else {
        return Fail(ErrorHere(Sprintf("unexpected character '%s'", std::string(1, c))));
      }
      out.push_back(std::move(t));
    }
  }

 private:
  // Columns start at 1 and count bytes, so a tab counts as one and a multibyte character as
  // several.
  int Column() const { return static_cast<int>(i_ - line_start_) + 1; }

  base::Error ErrorHere(std::string_view what) const { return ConfigParseError(file_, line_, Column(), what); }
  base::Error ErrorAt(int line, int column, std::string_view what) const {
    return ConfigParseError(file_, line, column, what);
  }

  static std::optional<Tok> Punctuation(char c) {
    switch (c) {
      case '{': return Tok::kLBrace;
      case '}': return Tok::kRBrace;
      case '[': return Tok::kLBracket;
      case ']': return Tok::kRBracket;
      case '=': return Tok::kEquals;
      case ',': return Tok::kComma;
      default: return std::nullopt;
    }
  }

  // Takes the offset of the first byte after the line break, which may differ from i_: the block
  // comment loop calls this before it steps over the break.
  void NewLineAt(size_t next) {
    ++line_;
    line_start_ = next;
  }

  base::Error SkipSpaceAndComments() {
    while (i_ < text_.size()) {
      char c = text_[i_];
      if (c == '\n') {
        ++i_;
        NewLineAt(i_);
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '#' || (c == '/' && i_ + 1 < text_.size() && text_[i_ + 1] == '/')) {
        while (i_ < text_.size() && text_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < text_.size() && text_[i_ + 1] == '*') {
        // Kept because the scan may move many lines on before it finds that the comment is not
        // closed; the error then names its opening.
        int line = line_, column = Column();
        i_ += 2;
        while (true) {
          if (i_ + 1 >= text_.size()) return ErrorAt(line, column, "comment not closed with */");
          if (text_[i_] == '*' && text_[i_ + 1] == '/') {
            i_ += 2;
            break;
          }
          if (text_[i_] == '\n') NewLineAt(i_ + 1);
          ++i_;
        }
      } else {
        break;
      }
    }
    return nullptr;
  }

  // At the opening quote. "${...}" is copied as written, quotes inside it
  // included.
  base::Error ReadString(std::string& out) {
    // The position of the opening quote, for the error when the text is not closed. Malformed
    // escapes are reported at their backslash instead.
    int line = line_, column = Column();
    ++i_;
    int interpolation_depth = 0;
    while (true) {
      // Checked ahead of the interpolation branch, so a line break ends the text with an error
      // inside "${...}" too.
      if (i_ >= text_.size() || text_[i_] == '\n') return ErrorAt(line, column, "text not closed with \"");
      char c = text_[i_];
      // Braces are counted to find the end of the interpolation: in ${a{b}} the depth goes 1, 2,
      // 1, 0, and the last '}' is copied before normal reading resumes. Quotes and backslashes
      // have no meaning here.
      if (interpolation_depth > 0) {
        if (c == '{') ++interpolation_depth;
        if (c == '}') --interpolation_depth;
        out += c;
        ++i_;
        continue;
      }
      if (c == '"') {
        ++i_;
        return nullptr;
      }
      if (c == '$' && i_ + 1 < text_.size() && text_[i_ + 1] == '{') {
        interpolation_depth = 1;
        out += "${";
        i_ += 2;
        continue;
      }
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      if (i_ + 1 >= text_.size()) return ErrorAt(line, column, "text not closed with \"");
      char e = text_[i_ + 1];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          size_t digits = e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          for (size_t k = 0; k < digits; ++k) {
            // The bound is checked for each digit, so text that ends within the escape gives the
            // same error as a character that is not a hex digit.
            int d = i_ + 2 + k < text_.size() ? HexDigitValue(text_[i_ + 2 + k]) : -1;
            if (d < 0) return ErrorHere(Sprintf("malformed \\%s escape", std::string(1, e)));
            cp = cp * 16 + static_cast<uint32_t>(d);
          }
          AppendUtf8(out, cp);
          i_ += 2 + digits;
          continue;
        }
        default: return ErrorHere(Sprintf("unknown escape \\%s", std::string(1, e)));
      }
      i_ += 2;
    }
  }

  // At "<<": "<<MARK" or "<<-MARK", a line break, the lines, and a line that
  // holds the marker alone (indented too, for "<<-").
  base::Error ReadHeredoc(std::string& out) {
    int line = line_, column = Column();
    i_ += 2;
    bool indented = i_ < text_.size() && text_[i_] == '-';
    if (indented) ++i_;
    size_t start = i_;
    while (i_ < text_.size() && IsIdentChar(text_[i_])) ++i_;
    std::string_view marker = text_.substr(start, i_ - start);
    if (marker.empty()) return ErrorHere("heredoc marker expected after <<");
    // A '\r' before the line break is accepted here and dropped from the body lines below, so a
    // file with CRLF line ends yields the same text as one with LF.
    if (i_ < text_.size() && text_[i_] == '\r') ++i_;
    if (i_ >= text_.size() || text_[i_] != '\n') return ErrorHere("line break expected after the heredoc marker");
    ++i_;
    NewLineAt(i_);

    std::vector<std::string_view> lines;
    while (true) {
      if (i_ >= text_.size()) {
        return ErrorAt(line, column, Sprintf("heredoc not closed by a line \"%s\"", marker));
      }
      size_t end = text_.find('\n', i_);
      size_t next = end == std::string_view::npos ? text_.size() : end + 1;
      std::string_view l = text_.substr(i_, (end == std::string_view::npos ? text_.size() : end) - i_);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      // The marker is compared with a trimmed view while l keeps its indentation, which is needed
      // if the line turns out to be body text. The whole line must match, so a marker followed by
      // a comma or a space does not close the heredoc.
      std::string_view bare = l;
      if (indented) {
        while (!bare.empty() && IsBlank(bare.front())) bare.remove_prefix(1);
      }
      if (bare == marker) {
        // The token ends with the marker; the line break after it is space.
        i_ = end == std::string_view::npos ? text_.size() : end;
        break;
      }
      lines.push_back(l);
      i_ = next;
      if (end != std::string_view::npos) NewLineAt(i_);
    }

    // For "<<-" the smallest indentation among lines that are not blank is removed from all lines:
    // "    a" and "  b" give a strip of 2, and so "  a" and "b". If every line is blank nothing is
    // removed.
    size_t strip = 0;
    if (indented) {
      strip = std::string_view::npos;
      for (std::string_view l : lines) {
        size_t blanks = 0;
        while (blanks < l.size() && IsBlank(l[blanks])) ++blanks;
        if (blanks == l.size()) continue;  // blank lines do not count
        strip = std::min(strip, blanks);
      }
      if (strip == std::string_view::npos) strip = 0;
    }
    for (std::string_view l : lines) {
      // The min matters for blank lines, which may be shorter than strip; remove_prefix beyond the
      // length is undefined.
      l.remove_prefix(std::min(strip, l.size()));
      out += l;
      // The last line gets its line break as well, so a heredoc without lines is empty text and
      // any other ends in '\n'.
      out += '\n';
    }
    return nullptr;
  }

  std::string_view text_;
  std::string_view file_;
  size_t i_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
};

// Words a token for error messages. The content of a string is not shown, since it can be long or
// span lines.
std::string Describe(const Token& t) {
  switch (t.kind) {
    case Tok::kEnd: return "end of file";
    case Tok::kIdent: return Sprintf("identifier \"%s\"", t.text);
    case Tok::kString: return "text";
    case Tok::kNumber: return Sprintf("number %s", t.text);
    case Tok::kLBrace: return "'{'";
    case Tok::kRBrace: return "'}'";
    case Tok::kLBracket: return "'['";
    case Tok::kRBracket: return "']'";
    case Tok::kEquals: return "'='";
    case Tok::kComma: return "','";
  }
  return "?";
}

// Recursive descent with one token of lookahead. tokens_ does not change after construction, so
// the references that Peek and Next return stay valid while parsing moves on.
class Parser {
 public:
  Parser(std::vector<Token> tokens, std::string_view file) : tokens_(std::move(tokens)), file_(file) {}

  Result<ConfigValue> Parse() {
    ConfigMap map;
    if (auto err = ParseBody(map, /*top=*/true, 0)) return Fail(err);
    return ConfigValue(std::move(map));
  }

 private:
  const Token& Peek() const { return tokens_[pos_]; }
  // Stays on the final kEnd token instead of stepping past it, so pos_ is always a valid index and
  // reading at the end gives kEnd again.
  const Token& Next() {
    const Token& t = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }

  base::Error ErrorAt(const Token& t, std::string_view what) const {
    return ConfigParseError(file_, t.line, t.column, what);
  }
  base::Error Unexpected(const Token& t, std::string_view expected) const {
    return ErrorAt(t, Sprintf("unexpected %s, expected %s", Describe(t), expected));
  }

  // Items up to the end of the file (top) or up to a '}' left for the caller.
  base::Error ParseBody(ConfigMap& out, bool top, int depth) {
    if (depth > kMaxConfigDepth) return ErrorAt(Peek(), Sprintf("nested deeper than %d levels", kMaxConfigDepth));
    while (true) {
      const Token& t = Peek();
      if (t.kind == Tok::kEnd) {
        if (top) return nullptr;
        return Unexpected(t, "'}'");
      }
      if (t.kind == Tok::kRBrace && !top) return nullptr;
      // Commas between items are optional and may repeat, as in { a = 1,, b = 2 }.
      if (t.kind == Tok::kComma) {
        Next();
        continue;
      }
      // At the top level a '}' gets here too, and is reported as a token where a key was expected.
      if (t.kind != Tok::kIdent && t.kind != Tok::kString) return Unexpected(t, "a key");
      if (auto err = ParseItem(out, depth)) return err;
    }
  }

  // `depth` is the level of the map `out`: each part of the key (and of each
  // label) puts the value one level further down.
  base::Error ParseItem(ConfigMap& out, int depth) {
    const Token& key_token = Next();
    std::string key = key_token.text;
    // The depth is counted before the value is read, so a long dotted key uses up the same
    // allowance as nested braces would.
    int level = depth + KeyParts(key);
    if (level > kMaxConfigDepth) return KeyTooDeep(file_, key_token.line, key_token.column);
    const Token& t = Peek();
    if (t.kind == Tok::kEquals) {
      Next();
      auto v = ParseValue(level);
      if (!v) return v.error();
      out.Merge(std::move(key), std::move(*v));
      return nullptr;
    }
    std::vector<std::string> labels;
    // Labels may be quoted or bare. Because line breaks are not tokens, a key without '=' or '{'
    // takes an identifier on the next line as its label, and the error comes at the token after
    // it.
    while (Peek().kind == Tok::kString || Peek().kind == Tok::kIdent) {
      const Token& label = Next();
      level += KeyParts(label.text);
      if (level > kMaxConfigDepth) return KeyTooDeep(file_, label.line, label.column);
      labels.push_back(label.text);
    }
    if (Peek().kind != Tok::kLBrace) {
      return Unexpected(Peek(), labels.empty() ? "'=' or '{'" : "'{' or another label");
    }
    auto body = ParseObject(level);
    if (!body) return body.error();
    ConfigValue v = std::move(*body);
    // Wraps the body from the innermost label outwards: for a "b" "c" { x = 1 } the body is first
    // put under c, then that map under b, and the result is merged under a.
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
      ConfigMap m;
      m.Set(std::move(*it), std::move(v));
      v = ConfigValue(std::move(m));
    }
    out.Merge(std::move(key), std::move(v));
    return nullptr;
  }

  // At '{': the items and the closing '}'.
  Result<ConfigValue> ParseObject(int depth) {
    Next();
    ConfigMap map;
    if (auto err = ParseBody(map, /*top=*/false, depth)) return Fail(err);
    // ParseBody with top false succeeds at a '}' and nowhere else, so this consumes exactly that
    // token.
    Next();  // '}'
    return ConfigValue(std::move(map));
  }

  Result<ConfigValue> ParseValue(int depth) {
    // Stops deep lists such as [[[[ before the recursion can grow with the input; each list level
    // adds one to the depth.
    if (depth > kMaxConfigDepth) {
      return Fail(ErrorAt(Peek(), Sprintf("nested deeper than %d levels", kMaxConfigDepth)));
    }
    const Token& t = Peek();
    switch (t.kind) {
      case Tok::kString: return ConfigValue(Next().text);
      case Tok::kNumber: return ParseNumber(Next());
      case Tok::kIdent:
        if (t.text == "true" || t.text == "false") return ConfigValue(Next().text == "true");
        return Fail(Unexpected(t, "a value"));
      case Tok::kLBrace: return ParseObject(depth);
      case Tok::kLBracket: {
        Next();
        ConfigValue::List list;
        while (true) {
          // Tested before each element, so an empty list and a trailing comma, as in [1, 2,], are
          // accepted. A lone comma is not: [,] fails in ParseValue.
          if (Peek().kind == Tok::kRBracket) break;
          auto v = ParseValue(depth + 1);
          if (!v) return v;
          list.push_back(std::move(*v));
          if (Peek().kind == Tok::kComma) {
            Next();
            continue;
          }
          if (Peek().kind != Tok::kRBracket) return Fail(Unexpected(Peek(), "',' or ']'"));
        }
        Next();  // ']'
        return ConfigValue(std::move(list));
      }
      default: return Fail(Unexpected(t, "a value"));
    }
  }

  // Gives an int64_t for whole numbers and a double once a decimal number has a '.' or an
  // exponent. In each case the conversion must use up the whole token, which is how 12abc is
  // refused.
  Result<ConfigValue> ParseNumber(const Token& t) {
    std::string_view s = t.text;
    bool neg = !s.empty() && s.front() == '-';
    std::string_view body = neg ? s.substr(1) : s;
    // Hex comes first because its digits may include e: 0x1e must not be taken for a number with
    // an exponent. The sign is split off since it stands before the 0x; a bare 0x falls through
    // and is malformed.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
      uint64_t u = 0;
      auto r = std::from_chars(body.data() + 2, body.data() + body.size(), u, 16);
      if (r.ec == std::errc() && r.ptr == body.data() + body.size() &&
          u <= static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) {
        // Negative values may reach one further than INT64_MAX. The negation is done unsigned,
        // where it wraps: for -0x8000000000000000, 0 - u is again 2^63, which converts to
        // INT64_MIN without signed overflow.
        return ConfigValue(neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u));
      }
      return Fail(ErrorAt(t, Sprintf("malformed number %s", s)));
    }
    // from_chars reads base 10 here, so a leading zero does not mean octal: 010 is 10.
    if (body.find_first_of(".eE") == std::string_view::npos) {
      int64_t v = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return ConfigValue(v);
      if (r.ec == std::errc::result_out_of_range) return Fail(ErrorAt(t, Sprintf("number %s out of range", s)));
      return Fail(ErrorAt(t, Sprintf("malformed number %s", s)));
    }
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return ConfigValue(d);
    return Fail(ErrorAt(t, Sprintf("malformed number %s", s)));
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  std::string_view file_;
};

}  // namespace

// All text is lexed before any parsing, so a bad character near the end is reported even when an
// earlier line has a syntax error.
Result<ConfigValue> ReadHclConfig(std::string_view text, std::string_view file) {
  auto tokens = Lexer(text, file).Run();
  if (!tokens) return Fail(tokens.error());
  return Parser(std::move(*tokens), file).Parse();
}

}  // namespace tovu::tools
