// Command and FlagSet: the program's command tree and its flags, with the
// usage and help texts made from them. The command line is parsed by CLI11
// (command.cpp); the rest of the program sees only these types.
//
//   Command root("tovu-client", "Tovu client utility", "...");
//   root.PersistentFlags().AddBool("debug", "d", false, "Enable debug mode");
//   root.AddCommand(serve);
//   int status = Run(root, args, {InitConfig});
//
// Every flag is persistent: a command's flags are accepted by it and by all
// of its descendants, before or after their command words. A flag given
// more than once takes its last value. A bool flag reads "true" or
// "false"; "--debug=false" is accepted. Commands and flag sets are plain
// data; a command does not own its children (they are package state of the
// same lifetime).
//
// Run: finds the command named by the arguments and parses the flags. Then,
// unless help was asked for with the help flag ("-h", "--help"), it runs the
// hooks and the command's action. The help command ("help [command]") runs
// the hooks and writes the named command's help. Help goes to standard
// output, usage to standard error. A command word that names no command, a
// flag that the command does not know and a bad flag value are reported on
// standard error ("Error: " and the text, then the command's usage for a
// flag error or a hint to ask for help for a command word error) and
// returned; nothing runs then.
//
// Thread safety: none; the tree is built and run on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "client/coptions.h"
#include "tools/config_store.h"

namespace tovu::cmd {

enum class FlagType { kText, kBool, kDuration, kFloat };

class Flag {
 public:
  Flag(std::string name, std::string shorthand, FlagType type, std::string default_value, std::string usage)
      : name_(std::move(name)),
        shorthand_(std::move(shorthand)),
        type_(type),
        default_(std::move(default_value)),
        usage_(std::move(usage)),
        value_(default_) {}

  const std::string& Name() const { return name_; }
  const std::string& Shorthand() const { return shorthand_; }
  FlagType Type() const { return type_; }
  const std::string& DefValue() const { return default_; }
  const std::string& Usage() const { return usage_; }

  // The value as text: the last one given on the command line, else the
  // default; "true" or "false" for a bool.
  const std::string& Value() const { return value_; }
  // True when the flag was given on the command line.
  bool Changed() const { return changed_; }

  // Set by the parser.
  void Set(std::string value) {
    value_ = std::move(value);
    changed_ = true;
  }
  void Reset() {
    value_ = default_;
    changed_ = false;
  }

 private:
  std::string name_;
  std::string shorthand_;
  FlagType type_;
  std::string default_;
  std::string usage_;
  std::string value_;
  bool changed_ = false;
};

// The flags of one command, in the order they were added. Also the flag set
// that the client library defines its flags on (FlagSource).
class FlagSet final : public FlagSource {
 public:
  Flag& AddText(std::string name, std::string shorthand, std::string default_value, std::string usage);
  Flag& AddBool(std::string name, std::string shorthand, bool default_value, std::string usage);
  // A duration text ("1m30s"); "0" needs no unit.
  Flag& AddDuration(std::string name, std::string shorthand, std::string default_value, std::string usage);
  // A decimal number.
  Flag& AddFloat(std::string name, std::string shorthand, std::string default_value, std::string usage);

  // FlagSource: adds the flag and returns how the store reads it.
  tools::FlagBinding Define(const FlagDef& def) override;

  // The flag of that name, or nullptr.
  Flag* Lookup(std::string_view name) const;
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

 private:
  Flag& Add(std::string name, std::string shorthand, FlagType type, std::string default_value, std::string usage);
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command;

// A command's action: the command and its remaining arguments; the result
// is the process's exit status.
using Action = std::function<int(Command& c, const std::vector<std::string>& args)>;

class Command {
 public:
  Command(std::string use, std::string short_desc, std::string long_desc = "")
      : use_(std::move(use)), short_(std::move(short_desc)), long_(std::move(long_desc)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The use word: the first word of the use text.
  std::string Name() const;
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }

  // The use text with the parents' names in front, and " [flags]" when the
  // command has flags of its own or inherited: "tovu-client [flags]".
  std::string UseLine() const;
  // The names from the root to this command, joined by blanks.
  std::string CommandPath() const;

  void SetAction(Action action) { action_ = std::move(action); }
  bool Runnable() const { return static_cast<bool>(action_); }
  const Action& GetAction() const { return action_; }

  FlagSet& PersistentFlags() { return flags_; }
  const FlagSet& PersistentFlags() const { return flags_; }
  // The flag of that name of this command or of an ancestor, or nullptr.
  Flag* LookupFlag(std::string_view name) const;

  void AddCommand(Command& child);
  Command* Parent() const { return parent_; }
  const std::vector<Command*>& Commands() const { return children_; }
  // The child whose use word is `name`, or nullptr.
  Command* Find(std::string_view name) const;

  std::string UsageString() const;
  // The long description (the short one when there is none), a blank line
  // and the usage.
  std::string HelpString() const;
  // Writes UsageString on standard error.
  void Usage() const;

 private:
  std::string use_;
  std::string short_;
  std::string long_;
  Action action_;
  FlagSet flags_;
  Command* parent_ = nullptr;
  std::vector<Command*> children_;
};

// Parses `args` (the program's arguments without its name) against the tree
// of `root` and runs what they name; see the file comment. Returns the exit
// status of the action that ran (0 for help and for a command without
// action, whose help is written), or the parser's error, already reported
// on standard error.
base::Result<int> Run(Command& root, const std::vector<std::string>& args,
                      const std::vector<std::function<void()>>& hooks);

// Writes the text on standard output / standard error and flushes.
void WriteOut(std::string_view text);
void WriteErr(std::string_view text);

}  // namespace tovu::cmd
