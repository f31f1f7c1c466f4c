/*
 * Turns a command line into a call of one command's action, and renders help and usage texts from
 * the same tree of commands and flags. Run resets the flags, mirrors the tree into a CLI11
 * application held by Parser, parses, reports mistakes, and only then copies the values read into
 * the Flag objects. The hooks follow that copy, so they and the action see the final values. Flag
 * look-up and the flag listings climb from a command through its parents, while building and
 * resetting go from the root down.
 */
#include "cmd/command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>
#include <map>

#include "base/format.h"
#include "logger/stream_writer.h"
#include "tools/duration.h"

namespace tovu::cmd {

// ---- FlagSet -----------------------------------------------------------------

Flag& FlagSet::Add(std::string name, std::string shorthand, FlagType type, std::string default_value,
                   std::string usage) {
  // Each Flag is allocated on its own, so the returned reference and the pointers held by bindings
  // stay good when the vector grows. A name must be unique within its command, and "help" and the
  // shorthand "h" must stay free: Parser::Build declares these for every command, and CLI11 throws
  // when an option is added twice.
  flags_.push_back(
      std::make_unique<Flag>(std::move(name), std::move(shorthand), type, std::move(default_value), std::move(usage)));
  return *flags_.back();
}

Flag& FlagSet::AddText(std::string name, std::string shorthand, std::string default_value, std::string usage) {
  return Add(std::move(name), std::move(shorthand), FlagType::kText, std::move(default_value), std::move(usage));
}

Flag& FlagSet::AddBool(std::string name, std::string shorthand, bool default_value, std::string usage) {
  return Add(std::move(name), std::move(shorthand), FlagType::kBool, default_value ? "true" : "false",
             std::move(usage));
}

Flag& FlagSet::AddDuration(std::string name, std::string shorthand, std::string default_value, std::string usage) {
  return Add(std::move(name), std::move(shorthand), FlagType::kDuration, std::move(default_value), std::move(usage));
}

Flag& FlagSet::AddFloat(std::string name, std::string shorthand, std::string default_value, std::string usage) {
  return Add(std::move(name), std::move(shorthand), FlagType::kFloat, std::move(default_value), std::move(usage));
}

// Returns closures over the new Flag's pointer instead of its value. The flag is defined before
// the command line is parsed, so the value must be fetched at the time of the call.
tools::FlagBinding FlagSet::Define(const FlagDef& def) {
  FlagType type = FlagType::kText;
  switch (def.kind) {
    case FlagKind::kString: type = FlagType::kText; break;
    case FlagKind::kBool: type = FlagType::kBool; break;
    case FlagKind::kDuration: type = FlagType::kDuration; break;
    case FlagKind::kFloat: type = FlagType::kFloat; break;
  }
  const Flag* f = &Add(std::string(def.name), std::string(def.shorthand), type, std::string(def.default_value),
                       std::string(def.usage));
  tools::FlagBinding b;
  b.name = f->Name();
  b.default_value = f->DefValue();
  b.changed = [f] { return f->Changed(); };
  b.value = [f] { return f->Value(); };
  return b;
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  return nullptr;
}

// ---- Command -----------------------------------------------------------------

std::string Command::Name() const {
  size_t sp = use_.find(' ');
  return sp == std::string::npos ? use_ : use_.substr(0, sp);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

namespace {

// Climbs to the root because inherited flags count too: a command without flags of its own still
// gets "[flags]" when the root has some. The built-in help flag is not in any FlagSet and does not
// count.
bool HasFlags(const Command& c) {
  for (const Command* p = &c; p != nullptr; p = p->Parent()) {
    if (!p->PersistentFlags().All().empty()) return true;
  }
  return false;
}

}  // namespace

std::string Command::UseLine() const {
  // Ancestors contribute only their names, while this command shows its whole use text, including
  // any argument description after the first word.
  std::string line = parent_ == nullptr ? use_ : parent_->CommandPath() + " " + use_;
  if (HasFlags(*this)) line += " [flags]";
  return line;
}

Flag* Command::LookupFlag(std::string_view name) const {
  // The nearest command wins, so a flag hides one of the same name further up.
  for (const Command* p = this; p != nullptr; p = p->Parent()) {
    if (Flag* f = p->PersistentFlags().Lookup(name)) return f;
  }
  return nullptr;
}

void Command::AddCommand(Command& child) {
  // A command has a single parent: adding it under a second one would redirect its path and its
  // inherited flags there, while the first still lists it.
  child.parent_ = this;
  children_.push_back(&child);
}

Command* Command::Find(std::string_view name) const {
  for (Command* c : children_) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

namespace {

constexpr std::string_view kHelpCommand = "help";
constexpr std::string_view kHelpCommandShort = "Show the help of a command";
constexpr std::string_view kHelpFlagUsage = "Show this help";

std::string TypeWord(FlagType t) {
  switch (t) {
    case FlagType::kText: return "text";
    case FlagType::kBool: return "";
    case FlagType::kDuration: return "duration";
    case FlagType::kFloat: return "number";
  }
  return "";
}

// Leaves out defaults that say nothing: empty text, false, and zero written as "0" (or "0s" for a
// duration). A text default of localhost gives (default "localhost"), quoted; a duration or number
// is shown bare.
std::string DefaultNote(const Flag& f) {
  const std::string& d = f.DefValue();
  switch (f.Type()) {
    case FlagType::kText:
      return d.empty() ? "" : base::Sprintf(" (default %q)", d);
    case FlagType::kBool:
      return d == "true" ? " (default true)" : "";
    case FlagType::kDuration:
      return d.empty() || d == "0" || d == "0s" ? "" : base::Sprintf(" (default %s)", d);
    case FlagType::kFloat:
      return d.empty() || d == "0" ? "" : base::Sprintf(" (default %s)", d);
  }
  return "";
}

struct FlagLine {
  std::string left;
  std::string right;
};

FlagLine LineOf(const std::string& shorthand, const std::string& name, const std::string& type,
                const std::string& usage) {
  FlagLine l;
  // Both forms put the name at the same column: six blanks and "--" take 8 characters, as does "
  // -d, --".
  l.left = shorthand.empty() ? "      --" + name : "  -" + shorthand + ", --" + name;
  if (!type.empty()) l.left += " " + type;
  l.right = usage;
  return l;
}

std::vector<FlagLine> LinesOf(const FlagSet& set) {
  std::vector<FlagLine> out;
  for (const auto& f : set.All()) {
    out.push_back(LineOf(f->Shorthand(), f->Name(), TypeWord(f->Type()), f->Usage() + DefaultNote(*f)));
  }
  return out;
}

void AppendTable(std::string& out, const std::vector<FlagLine>& lines) {
  // The widest left part sets the column and is followed by 3 blanks. With "      --newkey" (14)
  // and "  -h, --help" (12), the second gets 14 - 12 + 3 = 5 blanks.
  size_t width = 0;
  for (const FlagLine& l : lines) width = std::max(width, l.left.size());
  for (const FlagLine& l : lines) {
    out += l.left;
    out.append(width - l.left.size() + 3, ' ');
    out += l.right;
    out += '\n';
  }
}

}  // namespace

std::string Command::UsageString() const {
  std::string out = "Usage:\n";
  // A command that only groups others has no action, so it shows just the "[command]" line. One
  // with neither action nor children still gets its use line, so the section is not left empty.
  if (Runnable() || children_.empty()) out += "  " + UseLine() + "\n";
  if (!children_.empty()) out += "  " + CommandPath() + " [command]\n";

  if (!children_.empty()) {
    std::vector<std::pair<std::string, std::string>> cmds;
    for (const Command* c : children_) cmds.emplace_back(c->Name(), c->Short());
    // The help command is no Command in the tree; Parser adds it to the root alone, so it is
    // listed here by hand. Sorting then puts it among the others by name.
    if (parent_ == nullptr) cmds.emplace_back(kHelpCommand, kHelpCommandShort);
    std::sort(cmds.begin(), cmds.end());
    size_t width = 0;
    for (const auto& [name, _] : cmds) width = std::max(width, name.size());
    out += "\nCommands:\n";
    for (const auto& [name, desc] : cmds) {
      out += "  " + name;
      out.append(width - name.size() + 3, ' ');
      out += desc + "\n";
    }
  }

  std::vector<FlagLine> own = LinesOf(flags_);
  // The help flag exists only inside Parser, so it is added by hand; this also means the table has
  // at least one line.
  own.push_back(LineOf("h", "help", "", std::string(kHelpFlagUsage)));
  out += "\nFlags:\n";
  AppendTable(out, own);

  std::vector<FlagLine> inherited;
  // Lists the parent's flags first, then those of each ancestor up to the root.
  for (const Command* p = parent_; p != nullptr; p = p->Parent()) {
    std::vector<FlagLine> l = LinesOf(p->PersistentFlags());
    inherited.insert(inherited.end(), l.begin(), l.end());
  }
  if (!inherited.empty()) {
    out += "\nInherited flags:\n";
    AppendTable(out, inherited);
  }

  if (!children_.empty()) {
    out += base::Sprintf("\nRun '%s [command] --help' for the help of a command.\n", CommandPath());
  }
  return out;
}

std::string Command::HelpString() const {
  const std::string& desc = long_.empty() ? short_ : long_;
  std::string out;
  if (!desc.empty()) out = desc + "\n\n";
  return out + UsageString();
}

void Command::Usage() const { WriteErr(UsageString()); }

void WriteOut(std::string_view text) {
  // Writes by length, so the text needs no terminating null.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteErr(std::string_view text) {
  // Through the writer of the loggers' lines: a reader of standard error
  // that stops reading never holds the program, and the text goes out in
  // order with the log lines, before the exit (logger/stream_writer.h).
  static const logger::StreamWriter::DropNote note = [](uint64_t dropped) {
    return base::Sprintf("%d log lines could not be written and were dropped\n", dropped);
  };
  logger::StandardErrorWriter()->Write(text, note, logger::StreamWriter::Overflow::kKeep);
}

// ---- Parsing -------------------------------------------------------------------

namespace {

// A CLI11 validator reports success with an empty string; other text is taken as the error
// message.
std::string CheckDuration(const std::string& text) {
  auto d = tools::ParseDuration(text);
  return d ? std::string() : d.error().Message();
}

std::string CheckFloat(const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  // from_chars stops at the first character it cannot use, so the end pointer must be checked as
  // well: "1.5x" yields 1.5 with p at the "x" and is rejected. A leading "+" is rejected too.
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return base::Sprintf("invalid decimal number %q", text);
  return "";
}

// The CLI11 application built from a command tree, with the storage that
// its options write into.
class Parser {
 public:
  // Build runs in the constructor's body because it fills the maps declared after app_, which
  // exist only by then.
  explicit Parser(Command& root) : app_("", root.Name()) { Build(app_, root); }

  // Parses; the error text on failure.
  std::optional<std::string> Parse(const std::vector<std::string>& args) {
    // This overload of CLI11's parse takes the arguments last to first and consumes them from the
    // back, hence the reversed copy.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
      app_.parse(reversed);
    } catch (const CLI::ParseError& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }

  // The deepest command whose word was parsed; the help command is reported
  // through IsHelpCommand.
  CLI::App* Selected() {
    // Build allows at most one subcommand per level, so front() is the whole choice. If no command
    // word was parsed, the result is the root.
    CLI::App* cur = &app_;
    while (!cur->get_subcommands().empty()) cur = cur->get_subcommands().front();
    return cur;
  }
  Command* CommandOf(const CLI::App* app) const {
    // The help command is not in the map and gives nullptr, so Run tests IsHelpCommand before it
    // relies on the result.
    auto it = commands_.find(app);
    return it == commands_.end() ? nullptr : it->second;
  }
  bool IsHelpCommand(const CLI::App* app) const { return app == help_app_; }
  const std::vector<std::string>& Args(const CLI::App* app) { return args_[app]; }
  // The words left to the root itself: none names a command.
  const std::vector<std::string>& RootArgs() { return args_[&app_]; }
  // True when a help flag was given to `app` or one of its parents.
  bool HelpAsked(const CLI::App* app) const {
    // Parents count because the flag may stand before the command word: "tovu-client -h serve"
    // sets the root's flag, yet serve's help is wanted.
    for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
      auto it = help_flags_.find(a);
      if (it != help_flags_.end() && *it->second) return true;
    }
    return false;
  }
  // The first argument that no command took.
  std::optional<std::string> Unknown() const {
    // Asks for the leftovers of the subcommands too. Plain words go into the "args" vectors, so
    // what is left here is an option that neither the command nor its parents know.
    std::vector<std::string> rest = app_.remaining(true);
    if (rest.empty()) return std::nullopt;
    return rest.front();
  }
  // Copies what the parser read into the flags.
  void Apply() {
    // Flags that were not given are skipped, so their Changed() stays false. "--debug=false" has a
    // count of 1 and is set to "false" with Changed() true, which differs from leaving it out.
    for (Bound& b : bound_) {
      if (b.opt->count() == 0) continue;
      b.flag->Set(b.flag->Type() == FlagType::kBool ? (b.on ? "true" : "false") : b.text);
    }
  }

 private:
  // Holds a parsed value until Apply, so a command line that is rejected never reaches the Flag.
  // Bool flags use `on`, the other types use `text`.
  struct Bound {
    Flag* flag = nullptr;
    CLI::Option* opt = nullptr;
    std::string text;
    bool on = false;
  };

  // Mirrors one command into `app` and recurses into its children. The maps are keyed by the App's
  // address, which lets the results be traced back to the command after parsing.
  void Build(CLI::App& app, Command& c) {
    commands_[&app] = &c;
    // Removes CLI11's own help flag, which would end the parse with an exception. The plain bool
    // added below lets Run decide what help to write.
    app.set_help_flag();
    // Unknown options are collected instead of thrown, so that Unknown can find them and Run can
    // word the error.
    app.allow_extras();
    // Once one command is chosen, a further command name counts as a plain word. That is what lets
    // "help serve" pass "serve" to the help command as an argument.
    app.require_subcommand(0, 1);
    help_flags_[&app] = std::make_unique<bool>(false);
    app.add_flag("-h,--help", *help_flags_[&app], std::string(kHelpFlagUsage));
    for (const auto& f : c.PersistentFlags().All()) {
      std::string spec = f->Shorthand().empty() ? "--" + f->Name() : "-" + f->Shorthand() + ",--" + f->Name();
      // CLI11 keeps references to b.on and b.text. A deque does not move its elements when it
      // grows at the end; a vector would leave those references dangling.
      Bound& b = bound_.emplace_back();
      b.flag = f.get();
      if (f->Type() == FlagType::kBool) {
        b.opt = app.add_flag(spec, b.on, f->Usage());
      } else {
        b.opt = app.add_option(spec, b.text, f->Usage());
        if (f->Type() == FlagType::kDuration) b.opt->check(CLI::Validator(CheckDuration, "DURATION"));
        if (f->Type() == FlagType::kFloat) b.opt->check(CLI::Validator(CheckFloat, "NUMBER"));
      }
      // Without this policy CLI11 rejects a valued option that is repeated; with it, "--hostname a
      // --hostname b" gives b.
      b.opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    app.add_option("args", args_[&app]);
    for (Command* child : c.Commands()) {
      CLI::App* sub = app.add_subcommand(child->Name(), child->Short());
      // Options that the subcommand does not know are offered to its parent, so "serve --debug"
      // reaches the root's flag.
      sub->fallthrough();
      Build(*sub, *child);
    }
    // Only the root gets the help command. It has no entry in commands_ or help_flags_, and a "-h"
    // after it falls through to the root.
    if (c.Parent() == nullptr) {
      help_app_ = app.add_subcommand(std::string(kHelpCommand), std::string(kHelpCommandShort));
      help_app_->fallthrough();
      help_app_->set_help_flag();
      help_app_->allow_extras();
      help_app_->add_option("args", args_[help_app_]);
    }
  }

  CLI::App app_;
  std::map<const CLI::App*, Command*> commands_;
  std::map<const CLI::App*, std::unique_ptr<bool>> help_flags_;
  // The options hold references to these vectors. Map entries keep their address when others are
  // added, so apps built later do not disturb earlier ones.
  std::map<const CLI::App*, std::vector<std::string>> args_;
  std::deque<Bound> bound_;
  CLI::App* help_app_ = nullptr;
};

// Reports a flag error: the text, then the command's usage.
base::Error FlagError(const Command& c, const std::string& text) {
  WriteErr(base::Sprintf("Error: %s\n", text));
  c.Usage();
  return base::Error::New(text);
}

// Reports a command word error: the text, then a hint to ask for help.
base::Error CommandError(const Command& c, const std::string& word) {
  // For a word "foo" at the root the text reads: unknown command "foo" for "tovu-client". The
  // returned error carries this text without the "Error: " prefix or the hint.
  std::string text = base::Sprintf("unknown command %q for %q", word, c.CommandPath());
  WriteErr(base::Sprintf("Error: %s\nRun '%s --help' for usage.\n", text, c.CommandPath()));
  return base::Error::New(text);
}

// Clears what an earlier Run left behind, since Apply writes only the flags that were given this
// time.
void ResetFlags(Command& c) {
  for (const auto& f : c.PersistentFlags().All()) f->Reset();
  for (Command* child : c.Commands()) ResetFlags(*child);
}

}  // namespace

base::Result<int> Run(Command& root, const std::vector<std::string>& args,
                      const std::vector<std::function<void()>>& hooks) {
  ResetFlags(root);
  Parser parser(root);
  std::optional<std::string> parse_error = parser.Parse(args);
  // Also needed after a failed parse: the commands recognized up to the error decide whose usage
  // is shown. For the help command that is the root's.
  CLI::App* selected = parser.Selected();
  bool help_cmd = parser.IsHelpCommand(selected);
  Command* cmd = help_cmd ? &root : parser.CommandOf(selected);
  if (parse_error) return base::Fail(FlagError(*cmd, *parse_error));
  // All checks on the command line come before Apply, so when one fails the flags still hold their
  // defaults and no hook has run.
  if (std::optional<std::string> unknown = parser.Unknown()) {
    return base::Fail(FlagError(*cmd, base::Sprintf("unknown flag: %s", *unknown)));
  }
  // Checked apart from the selected command, because "tovu-client foo emit" selects emit but
  // leaves "foo" with the root.
  if (const std::vector<std::string>& words = parser.RootArgs(); !words.empty()) {
    return base::Fail(CommandError(root, words.front()));
  }
  parser.Apply();

  if (help_cmd) {
    Command* target = &root;
    // Walks down one level per word. "help" alone stays at the root; in "help serve foo" the
    // second step fails and the error names "tovu-client serve" as the place.
    for (const std::string& word : parser.Args(selected)) {
      Command* next = target->Find(word);
      if (next == nullptr) return base::Fail(CommandError(*target, word));
      target = next;
    }
    for (const auto& hook : hooks) hook();
    WriteOut(target->HelpString());
    return 0;
  }
  // A command without an action, such as the root when no command word is given, ends here with
  // its help and status 0, and the hooks are skipped.
  if (parser.HelpAsked(selected) || !cmd->Runnable()) {
    WriteOut(cmd->HelpString());
    return 0;
  }
  // The hooks run in the order given, after Apply, because a hook such as InitConfig reads flag
  // values that the action then depends on.
  for (const auto& hook : hooks) hook();
  return cmd->GetAction()(*cmd, parser.Args(selected));
}

}  // namespace tovu::cmd
