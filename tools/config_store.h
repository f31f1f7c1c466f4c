// ConfigStore: the layered configuration store of the program.
//
// A key is lower case and dotted for groups ("tls.certdir"); every key given
// to the store is lower-cased, and file keys are matched without regard to
// letter case. A key's value comes from the first layer that has it:
//   1. a value set by the program (Set);
//   2. a flag bound to the key and given on the command line (BindFlag);
//   3. the environment, when AutomaticEnv is on: the variable made of the
//      prefix, an underscore and the key in upper case, dots and dashes kept
//      (prefix "TOVUC": tls.certdir -> TOVUC_TLS.CERTDIR); a variable that
//      is set but empty counts as not set;
//   4. the configuration file (ReadInConfig);
//   5. a default set by the program (SetDefault);
//   6. the default of a flag bound to the key.
// A key whose value is a group (a map) gives the group merged over all
// layers, each entry from the layer that wins for it.
//
// Typed getters never fail: a value that cannot be read as the type asked
// for gives that type's zero value.
//
// Thread safety: every operation may be called from any thread; set-up
// (binding, paths, ReadInConfig) normally happens once before the reads.
// Reads call the flag bindings' functions and getenv(); both must be safe to
// call while other threads read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/config_value.h"

namespace tovu::tools {

// ReadInConfig found no file: no file of the configured name in any search
// directory, or the configured path does not exist. Compared by identity.
extern const base::Error ErrConfigFileNotFound;

// A command-line flag as the store sees it. The command-line layer fills it
// in; the functions are called at read time, after the command line has been
// parsed.
struct FlagBinding {
  std::string name;                    // the flag's name, for messages
  std::string default_value;           // the default as text ("false", "4", "0s")
  std::function<bool()> changed;       // given on the command line?
  std::function<std::string()> value;  // the value as text ("true"/"false" for a bool)
};

class ConfigStore {
 public:
  ConfigStore();
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Program values above every other layer. A map value sets a group.
  void Set(std::string_view key, ConfigValue value);
  // Program defaults, below the file and above flag defaults.
  void SetDefault(std::string_view key, ConfigValue value);
  // Binds a flag to a key; a later binding of the same key replaces it.
  void BindFlag(std::string_view key, FlagBinding flag);

  // The environment prefix ("TOVUC"); upper-cased and joined to the key
  // with an underscore. Empty: the bare upper-case key.
  void SetEnvPrefix(std::string_view prefix);
  // Looks every key up in the environment from now on.
  void AutomaticEnv();

  // The configuration file to read; its type is its extension. A non-empty
  // path turns the search off.
  void SetConfigFile(std::string path);
  // The file name (without extension) to search for; clears the configured
  // path.
  void SetConfigName(std::string name);
  // Adds a directory to search, after those added before.
  void AddConfigPath(std::string dir);

  // Reads the configuration file: the configured path, or the first
  // "<dir>/<name>.<ext>" that exists, the directories in the order they
  // were added and, in each, the extensions in kConfigFileExtensions order.
  // Fails with ErrConfigFileNotFound when no file is found or the configured
  // path does not exist; with an error naming the file when its type is
  // not one of kConfigFileExtensions (found before the file is opened),
  // when it cannot be read, or when it does not parse (with the place). On
  // failure the values of a file read before stay in force.
  base::Error ReadInConfig();

  // The configured path, or the file found by the last search; empty when
  // neither.
  std::string ConfigFileUsed() const;

  // True when a layer other than a flag's default gives the key a value.
  bool IsSet(std::string_view key) const;

  // The value of a key, or null.
  ConfigValue Get(std::string_view key) const;
  // A text as is; numbers and bools as text; otherwise "".
  std::string GetString(std::string_view key) const;
  // A bool; a number is true when not 0; a text is read as 1, t, T, TRUE,
  // true, True, 0, f, F, FALSE, false or False.
  bool GetBool(std::string_view key) const;
  // An integer; a double is truncated; a text is read as a decimal integer.
  int64_t GetInt(std::string_view key) const;
  // A double; a text is read as a decimal number.
  double GetFloat(std::string_view key) const;
  // A duration: a number counts nanoseconds (a fraction is dropped); a text
  // holding any of the letters n, s, u, µ, m, h is a duration text (see
  // duration.h), any other text is read as that many nanoseconds ("10" is
  // 10ns); a value that cannot be read gives 0.
  std::chrono::nanoseconds GetDuration(std::string_view key) const;
  // A list as the texts of its elements; a text split at white space; another
  // single value as a list of its text.
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  // A group; empty when the key is not a group.
  ConfigMap GetStringMap(std::string_view key) const;

  // Every key that holds a value, dotted down to values that are not groups
  // (an empty group is listed as a key of its own), each once, in layer
  // order: the keys set by the program, the bound flags' keys, the file's
  // keys (in file order), the defaults' keys. A key that a higher layer
  // shadows (the same key, a value above it, or a group at it) is left out.
  // Environment variables are only looked up, never listed.
  std::vector<std::string> AllKeys() const;

 private:
  struct State;

  const ConfigValue* FindLeafLocked(const std::string& key, ConfigValue& scratch, bool with_flag_default) const;
  ConfigValue GetLocked(const std::string& key) const;
  std::vector<std::string> AllKeysLocked() const;
  std::string EnvNameLocked(const std::string& key) const;

  mutable std::shared_mutex mu_;
  std::unique_ptr<State> state_;
};

}  // namespace tovu::tools
