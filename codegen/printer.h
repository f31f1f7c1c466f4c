// Printer: builds generated source text line by line.
//
// Line() substitutes $name$ placeholders from a small variable list and
// indents by the current level; Indent()/Outdent() change the level.
// Single-threaded.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tovu::codegen {

// Values are owned: a list may outlive the temporaries it was built from.
using Vars = std::initializer_list<std::pair<std::string_view, std::string>>;

class Printer {
 public:
  // One line (without its newline); an empty text gives an empty line.
  void Line(std::string_view text, Vars vars = {}) {
    std::string line = Substitute(text, vars);
    if (!line.empty()) out_.append(static_cast<size_t>(indent_) * 2, ' ');
    out_.append(line);
    out_.push_back('\n');
  }
  // Several lines at once (split at newlines), each indented.
  void Lines(std::string_view text, Vars vars = {}) {
    std::string all = Substitute(text, vars);
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      if (nl == std::string::npos) nl = all.size();
      std::string_view line(all.data() + start, nl - start);
      if (!line.empty()) out_.append(static_cast<size_t>(indent_) * 2, ' ');
      out_.append(line);
      out_.push_back('\n');
      start = nl + 1;
    }
  }
  // A comment paragraph, its words wrapped to lines of at most 78
  // characters (before indentation).
  void Comment(std::string_view text) {
    std::string line = "//";
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(' ', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view word = text.substr(start, end - start);
      if (line.size() > 2 && line.size() + 1 + word.size() > 78) {
        Line(line);
        line = "//";
      }
      line += ' ';
      line += word;
      start = end + 1;
    }
    Line(line);
  }
  void Indent() { ++indent_; }
  void Outdent() { --indent_; }

  const std::string& str() const { return out_; }

  static std::string Substitute(std::string_view text, Vars vars) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '$') {
        out.push_back(text[i]);
        continue;
      }
      size_t close = text.find('$', i + 1);
      if (close == std::string_view::npos) {
        out.append(text.substr(i));
        break;
      }
      std::string_view name = text.substr(i + 1, close - i - 1);
      bool found = false;
      for (const auto& [k, v] : vars) {
        if (k == name) {
          out.append(v);
          found = true;
          break;
        }
      }
      if (!found) {
        out.push_back('$');
        out.append(name);
        out.push_back('$');
      }
      i = close;
    }
    return out;
  }

 private:
  std::string out_;
  int indent_ = 0;
};

}  // namespace tovu::codegen
