/*
 * Reads properties text in one forward pass and builds a nested config value. Each call gets its
 * own parser, whose members are a shared cursor: the helpers advance i_, and whoever steps over a
 * line end also updates the line number and line start used in errors. Parse skips blank and
 * comment lines, then reads a key, a value and the line end, in that order, and stores the pair.
 * The first error ends the parse and no partial map is returned.
 */
#include "tools/properties_reader.h"

#include <string>

#include "base/format.h"
#include "tools/config_readers.h"

namespace tovu::tools {

namespace {

class PropertiesParser {
 public:
  PropertiesParser(std::string_view text, std::string_view file) : text_(text), file_(file) {}

  base::Result<ConfigValue> Parse() {
    ConfigMap map;
    while (i_ < text_.size()) {
      SkipBlanks();
      if (i_ >= text_.size()) break;
      if (AtLineEnd()) {
        SkipLineTerminator();
        continue;
      }
      // A backslash at the end of a comment does not continue it, since this loop looks only for
      // the line end. The next round skips the terminator.
      if (text_[i_] == '#' || text_[i_] == '!') {
        while (!AtLineEnd()) ++i_;
        continue;
      }
      // Taken before reading, because continuations inside the key or value move line_ on and key
      // errors should point at the entry's start.
      int line = line_, column = Column();
      std::string key, value;
      if (auto err = ReadKey(key)) return base::Fail(err);
      if (auto err = ReadValue(value)) return base::Fail(err);
      if (i_ < text_.size()) SkipLineTerminator();
      if (key.empty()) return base::Fail(ConfigParseError(file_, line, column, "empty key"));
      // The check sees the key after unescaping, so "a\.b" is the same path as "a.b".
      if (key.front() == '.' || key.back() == '.' || key.find("..") != std::string::npos) {
        return base::Fail(
            ConfigParseError(file_, line, column, base::Sprintf("empty part in the dotted key \"%s\"", key)));
      }
      if (KeyParts(key) > kMaxConfigDepth) return base::Fail(KeyTooDeep(file_, line, column));
      map.SetPath(key, ConfigValue(std::move(value)));
    }
    return ConfigValue(std::move(map));
  }

 private:
  bool IsBlank(char c) const { return c == ' ' || c == '\t' || c == '\f'; }
  bool AtLineEnd() const { return i_ >= text_.size() || text_[i_] == '\n' || text_[i_] == '\r'; }
  int Column() const { return static_cast<int>(i_ - line_start_) + 1; }

  void SkipBlanks() {
    while (i_ < text_.size() && IsBlank(text_[i_])) ++i_;
  }

  // Steps over "\n", "\r\n" or "\r".
  void SkipLineTerminator() {
    // The two tests in this order make "\r\n" count as one line.
    if (i_ < text_.size() && text_[i_] == '\r') ++i_;
    if (i_ < text_.size() && text_[i_] == '\n') ++i_;
    ++line_;
    line_start_ = i_;
  }

  // True (and steps over it) at a backslash that ends the line: the logical
  // line goes on after the next line's leading blanks.
  bool SkipContinuation() {
    // Escaped backslashes are consumed in pairs by ReadEscape, so a backslash seen here is always
    // unpaired.
    if (i_ >= text_.size() || text_[i_] != '\\') return false;
    if (i_ + 1 < text_.size() && text_[i_ + 1] != '\n' && text_[i_ + 1] != '\r') return false;
    ++i_;
    // A backslash that is the last character of the text is dropped without counting another line.
    if (i_ < text_.size()) SkipLineTerminator();
    SkipBlanks();
    return true;
  }

  // Blanks, also across continuations.
  void SkipBlanksAndContinuations() {
    do {
      SkipBlanks();
    } while (SkipContinuation());
  }

  // Stops after the first unescaped separator. A line without one yields the whole line as key and
  // leaves an empty value.
  base::Error ReadKey(std::string& key) {
    while (!AtLineEnd()) {
      char c = text_[i_];
      if (c == '\\') {
        if (auto err = ReadEscape(key)) return err;
        continue;
      }
      if (c == '=' || c == ':') {
        ++i_;
        return nullptr;
      }
      if (IsBlank(c)) {
        SkipBlanksAndContinuations();
        // At most one '=' or ':' belongs to the separator: "a = = b" gives the value "= b".
        if (!AtLineEnd() && (text_[i_] == '=' || text_[i_] == ':')) ++i_;
        return nullptr;
      }
      key += c;
      ++i_;
    }
    return nullptr;
  }

  base::Error ReadValue(std::string& value) {
    // Leading blanks go, trailing ones stay. An escaped blank stops the skipping and so is kept.
    SkipBlanksAndContinuations();
    while (!AtLineEnd()) {
      if (text_[i_] == '\\') {
        if (auto err = ReadEscape(value)) return err;
        continue;
      }
      value += text_[i_++];
    }
    return nullptr;
  }

  // Four hexadecimal digits at `at`, or -1.
  int ReadHex4(size_t at) const {
    if (at + 4 > text_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = HexDigitValue(text_[at + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // At a backslash: a continuation or one escape.
  base::Error ReadEscape(std::string& out) {
    if (SkipContinuation()) return nullptr;
    // In range, because SkipContinuation returned false at a backslash, which means another
    // character follows on this line.
    char c = text_[i_ + 1];
    switch (c) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        int unit = ReadHex4(i_ + 2);
        if (unit < 0) return ConfigParseError(file_, line_, Column(), "malformed \\uXXXX escape");
        i_ += 6;
        uint32_t cp = static_cast<uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Only peeks at a second escape. If it is not a low surrogate it stays unread and is
          // decoded by itself in the next round.
          int low = (i_ + 1 < text_.size() && text_[i_] == '\\' && text_[i_ + 1] == 'u') ? ReadHex4(i_ + 2) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            i_ += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
        return nullptr;
      }
      default: out += c; break;
    }
    i_ += 2;
    return nullptr;
  }

  std::string_view text_;
  std::string_view file_;
  size_t i_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
};

}  // namespace

base::Result<ConfigValue> ReadPropertiesConfig(std::string_view text, std::string_view file) {
  return PropertiesParser(text, file).Parse();
}

}  // namespace tovu::tools
