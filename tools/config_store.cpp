/*
 * Resolves settings by dotted key from several layers: overrides win, then changed flags, the
 * environment, the configuration file, defaults, and last the flags' own defaults. Keys and trees
 * are normalised when stored, so a lookup is a plain path walk. ReadInConfig fills the file layer
 * and needs a file path, or a name and search directories, set beforehand. Getters take a copy
 * under a shared lock and convert it after the lock is released; setters and ReadInConfig hold the
 * lock exclusively. The Locked methods rely on their caller for it.
 */
#include "tools/config_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/result.h"
#include "tools/config_readers.h"
#include "tools/duration.h"
#include "tools/file_path.h"
#include "tools/files.h"

namespace tovu::tools {

// ReadInConfig returns this when no name is set, when the search finds nothing, or when opening
// fails with ENOENT or ENOTDIR, so callers can tell a missing file from a broken one.
const base::Error ErrConfigFileNotFound = base::Error::New("configuration file not found");

namespace {

// ---- key and tree helpers ----

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Declared ahead because Normalize and NormalizeMap call each other.
ConfigValue Normalize(ConfigValue v);

// Merges `v` at a dotted path, making (or replacing with) maps on the way.
void MergeAt(ConfigMap& m, std::string dotted, ConfigValue v) {
  ConfigMap* at = &m;
  size_t start = 0;
  // An empty part is kept as a key of its own, so "a..b" passes through a group named "".
  for (size_t dot = dotted.find('.'); dot != std::string::npos; dot = dotted.find('.', start)) {
    std::string_view part = std::string_view(dotted).substr(start, dot - start);
    ConfigValue* next = at->Find(part);
    if (next == nullptr) {
      at->Set(std::string(part), ConfigMap());
      next = at->Find(part);
    } else if (!next->is_map()) {
      *next = ConfigMap();
    }
    // Not null here: a missing or non-map entry has just been made a map.
    at = next->If<ConfigMap>();
    start = dot + 1;
  }
  // Leaves the last part as the key: for "a.b.c" the loop ends with start at 4, and erasing four
  // characters leaves "c". Without a dot, start is 0 and the whole text is the key.
  if (start > 0) dotted.erase(0, start);
  at->Merge(std::move(dotted), std::move(v));
}

// Lower-case keys; a dotted key becomes nested groups ("tls.certdir": x is
// tls: {certdir: x}); keys that meet (by case or by dots) are merged, the
// later value winning. Takes the tree over, so no subtree is copied; the
// recursion follows the tree's nesting, which the readers bound.
ConfigMap NormalizeMap(ConfigMap in) {
  // Keys already in lower case and without dots are all distinct and stay
  // as they are: the map is kept, and only its values are normalised.
  auto is_plain = [](const ConfigMap::Entry& e) {
    for (char c : e.key) {
      if ((c >= 'A' && c <= 'Z') || c == '.') return false;
    }
    return true;
  };
  if (std::all_of(in.begin(), in.end(), is_plain)) {
    for (size_t i = 0; i < in.size(); ++i) {
      ConfigValue& v = in.ValueAt(i);
      // The value is moved into the parameter before the result is assigned back, so the entry is
      // never read and written at once.
      v = Normalize(std::move(v));
    }
    return in;
  }
  // Lowering a key in place could make two entries of one map equal, so the map is rebuilt.
  // Entries go in their old order, which lets the later one win: "a.b": 1 followed by "A": {"B":
  // 2} ends as a: {b: 2}.
  std::vector<ConfigMap::Entry> entries = in.TakeEntries();
  ConfigMap out;
  out.Reserve(entries.size());
  for (auto& e : entries) {
    for (char& c : e.key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    MergeAt(out, std::move(e.key), Normalize(std::move(e.value)));
  }
  return out;
}

// Lists are walked too, so maps inside them also get lower-case, nested keys. Scalars and nulls
// come back unchanged.
ConfigValue Normalize(ConfigValue v) {
  if (ConfigMap* m = v.If<ConfigMap>()) return ConfigValue(NormalizeMap(std::move(*m)));
  if (ConfigValue::List* l = v.If<ConfigValue::List>()) {
    for (auto& e : *l) e = Normalize(std::move(e));
  }
  return v;
}

// The dotted keys of the values in a tree that are not groups; empty groups
// count as values, nulls as nothing. In tree order, without recursion.
void Flatten(const ConfigMap& m, std::vector<std::string>& out) {
  // The iterators point into the tree itself, so it must not change during the walk.
  struct Level {
    ConfigMap::const_iterator at, end;
    size_t prefix_size;  // of `prefix` when this level was entered
  };
  // One buffer serves all levels and holds the path of the current group with its trailing dot.
  // For {tls: {certdir: x}, port: 1} it grows to "tls.", yields "tls.certdir", is cut back to ""
  // and yields "port".
  std::string prefix;
  std::vector<Level> stack{{m.begin(), m.end(), 0}};
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.at == level.end) {
      prefix.resize(level.prefix_size);
      stack.pop_back();
      continue;
    }
    // Advanced before descending, so the parent level resumes at its next entry.
    const ConfigMap::Entry& e = *level.at++;
    prefix.resize(level.prefix_size);
    if (const ConfigMap* sub = e.value.If<ConfigMap>(); sub && !sub->empty()) {
      prefix += e.key;
      prefix += '.';
      // May reallocate the stack and leave `level` dangling; it is not used again in this round.
      // `e` and `sub` refer to the tree and stay valid.
      stack.push_back(Level{sub->begin(), sub->end(), prefix.size()});
    } else if (!e.value.is_null()) {
      out.push_back(prefix + e.key);
    }
  }
}

// A null counts as absent, so "port: null" in the file lets a default for port show through.
const ConfigValue* FindSet(const ConfigMap& m, const std::string& key) {
  const ConfigValue* v = m.FindPath(key);
  return (v && !v->is_null()) ? v : nullptr;
}

// ---- conversions ----

std::string ToText(const ConfigValue& v) {
  switch (v.kind()) {
    case ConfigValue::Kind::kString: return *v.If<std::string>();
    case ConfigValue::Kind::kBool: return *v.If<bool>() ? "true" : "false";
    case ConfigValue::Kind::kInt: return std::to_string(*v.If<int64_t>());
    case ConfigValue::Kind::kDouble: {
      // Fixed notation avoids exponents: 1e21 becomes a 1 with 21 zeros. The buffer has room for
      // the 309 integer digits of the largest double; a form that does not fit falls back to the
      // general one.
      char buf[512];
      auto r = std::to_chars(buf, buf + sizeof buf, *v.If<double>(), std::chars_format::fixed);
      if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, *v.If<double>());
      return std::string(buf, r.ptr);
    }
    default: return std::string();
  }
}

// std::from_chars refuses a leading plus sign, so one is removed first.
std::string_view StripPlus(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return s;
}

std::optional<int64_t> TextToInt(std::string_view s) {
  s = StripPlus(s);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "80" gives 80, while "80x" stops at the x and gives nothing,
  // as do an empty text and a number beyond int64_t.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Same rule as TextToInt, but fractions and exponents are read too: "1e3" gives 1000.
std::optional<double> TextToDouble(std::string_view s) {
  s = StripPlus(s);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Doubles within the int64 range, truncated toward zero.
std::optional<int64_t> DoubleToInt(double d) {
  // The bounds differ because 2^63 is the first double too large, while -2^63 still fits. The
  // check must precede the cast, which is undefined for values out of range.
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

bool ToBool(const ConfigValue& v) {
  switch (v.kind()) {
    case ConfigValue::Kind::kBool: return *v.If<bool>();
    case ConfigValue::Kind::kInt: return *v.If<int64_t>() != 0;
    case ConfigValue::Kind::kDouble: return *v.If<double>() != 0;
    case ConfigValue::Kind::kString: {
      const std::string& s = *v.If<std::string>();
      // The match is exact: "yes", "on" and "tRUE" are false.
      return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
    }
    default: return false;
  }
}

// What cannot be converted gives 0. A text must be a whole integer, so the text "2.5" gives 0
// while the double 2.5 gives 2.
int64_t ToInt(const ConfigValue& v) {
  switch (v.kind()) {
    case ConfigValue::Kind::kInt: return *v.If<int64_t>();
    case ConfigValue::Kind::kDouble: return DoubleToInt(*v.If<double>()).value_or(0);
    case ConfigValue::Kind::kBool: return *v.If<bool>() ? 1 : 0;
    case ConfigValue::Kind::kString: return TextToInt(*v.If<std::string>()).value_or(0);
    default: return 0;
  }
}

double ToFloat(const ConfigValue& v) {
  switch (v.kind()) {
    case ConfigValue::Kind::kDouble: return *v.If<double>();
    case ConfigValue::Kind::kInt: return static_cast<double>(*v.If<int64_t>());
    case ConfigValue::Kind::kBool: return *v.If<bool>() ? 1 : 0;
    case ConfigValue::Kind::kString: return TextToDouble(*v.If<std::string>()).value_or(0);
    default: return 0;
  }
}

std::chrono::nanoseconds ToDuration(const ConfigValue& v) {
  using std::chrono::nanoseconds;
  switch (v.kind()) {
    case ConfigValue::Kind::kInt: return nanoseconds(*v.If<int64_t>());
    case ConfigValue::Kind::kDouble: return nanoseconds(DoubleToInt(*v.If<double>()).value_or(0));
    case ConfigValue::Kind::kString: {
      const std::string& s = *v.If<std::string>();
      // A text without any unit letter counts nanoseconds.
      bool has_unit = s.find_first_of("nsumh") != std::string::npos || s.find("\xC2\xB5") != std::string::npos;
      // "1500" is parsed as "1500ns", while "2h" goes through as it is. A text that does not parse
      // gives zero.
      auto d = ParseDuration(has_unit ? s : s + "ns");
      return d ? *d : nanoseconds(0);
    }
    default: return nanoseconds(0);
  }
}

std::vector<std::string> ToStringSlice(const ConfigValue& v) {
  std::vector<std::string> out;
  switch (v.kind()) {
    case ConfigValue::Kind::kNull:
    case ConfigValue::Kind::kMap: break;
    case ConfigValue::Kind::kList:
      // Elements keep their positions: a null or nested list becomes an empty string rather than
      // being dropped.
      for (const auto& e : *v.If<ConfigValue::List>()) out.push_back(ToText(e));
      break;
    case ConfigValue::Kind::kString: {
      const std::string& s = *v.If<std::string>();
      size_t i = 0;
      while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t start = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        // Trailing white space leaves an empty last word, which is skipped: "a  b " gives "a" and
        // "b".
        if (i > start) out.push_back(s.substr(start, i - start));
      }
      break;
    }
    default: out.push_back(ToText(v));
  }
  return out;
}

// ---- files ----

bool IsFileNotDirectory(const std::string& path) {
  // Any failure of stat, not only a missing file, makes the search move on to the next candidate.
  // Symbolic links are followed.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The text after the last dot of the file name; empty without a dot.
std::string ExtensionOf(const std::string& path) {
  // Only the last path component counts, so "conf.d/app" has no extension. Case is kept, so
  // "app.JSON" gives "JSON", which IsConfigFormat refuses.
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

}  // namespace

// Everything here is guarded by the store's mu_. The three maps hold normalised trees.
struct ConfigStore::State {
  ConfigMap overrides;
  ConfigMap file;
  ConfigMap defaults;
  std::vector<std::pair<std::string, FlagBinding>> flags;  // in binding order
  bool automatic_env = false;
  std::string env_prefix;
  // When not empty, this path is read directly and no search takes place.
  std::string config_file;
  std::string config_name;
  std::vector<std::string> config_paths;
  // Path found by the latest search; empty if that search found none.
  std::string found_file;

  // The key must already have gone through LowerKey, as the stored ones have. The pointer is good
  // only until `flags` changes.
  const FlagBinding* FindFlag(const std::string& key) const {
    for (const auto& [k, f] : flags) {
      if (k == key) return &f;
    }
    return nullptr;
  }
};

ConfigStore::ConfigStore() : state_(std::make_unique<State>()) {}
ConfigStore::~ConfigStore() = default;

void ConfigStore::Set(std::string_view key, ConfigValue value) {
  std::unique_lock lock(mu_);
  state_->overrides.SetPath(LowerKey(key), Normalize(std::move(value)));
}

void ConfigStore::SetDefault(std::string_view key, ConfigValue value) {
  std::unique_lock lock(mu_);
  state_->defaults.SetPath(LowerKey(key), Normalize(std::move(value)));
}

// Binding a key again replaces its flag in place, so it keeps its position in the order AllKeys
// reports.
void ConfigStore::BindFlag(std::string_view key, FlagBinding flag) {
  std::unique_lock lock(mu_);
  std::string k = LowerKey(key);
  for (auto& [bound, f] : state_->flags) {
    if (bound == k) {
      f = std::move(flag);
      return;
    }
  }
  state_->flags.emplace_back(std::move(k), std::move(flag));
}

void ConfigStore::SetEnvPrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  state_->env_prefix = std::string(prefix);
}

// Only sets a switch; variables are read at lookup time, so later changes to them are seen.
void ConfigStore::AutomaticEnv() {
  std::unique_lock lock(mu_);
  state_->automatic_env = true;
}

void ConfigStore::SetConfigFile(std::string path) {
  std::unique_lock lock(mu_);
  state_->config_file = std::move(path);
}

// Clears the explicit path, which would otherwise keep taking precedence over the search.
void ConfigStore::SetConfigName(std::string name) {
  std::unique_lock lock(mu_);
  state_->config_name = std::move(name);
  state_->config_file.clear();
}

// Directories are searched in the order added; a repeated one keeps its first place. The
// comparison is textual, so "conf" and "conf/" are two entries.
void ConfigStore::AddConfigPath(std::string dir) {
  std::unique_lock lock(mu_);
  for (const auto& d : state_->config_paths) {
    if (d == dir) return;
  }
  state_->config_paths.push_back(std::move(dir));
}

// The file layer is replaced only once the text has parsed, so a failed read leaves the earlier
// settings in force. Getters on other threads wait while the file is read.
base::Error ConfigStore::ReadInConfig() {
  std::unique_lock lock(mu_);
  State& s = *state_;
  std::string path, type;
  if (!s.config_file.empty()) {
    path = s.config_file;
    type = ExtensionOf(path);
    if (!IsConfigFormat(type)) {
      return base::Errorf("%s: unsupported configuration file type \"%s\"", path, type);
    }
  } else {
    // Cleared first so that a failed search does not leave ConfigFileUsed reporting an old path.
    s.found_file.clear();
    if (s.config_name.empty()) return ErrConfigFileNotFound;
    // Directory order outranks extension order: app.yaml in the first directory is chosen over
    // app.json in the second.
    for (const auto& dir : s.config_paths) {
      for (std::string_view ext : kConfigFileExtensions) {
        std::string candidate = JoinPath(dir, s.config_name + "." + std::string(ext));
        if (IsFileNotDirectory(candidate)) {
          path = std::move(candidate);
          type = std::string(ext);
          break;
        }
      }
      if (!path.empty()) break;
    }
    if (path.empty()) return ErrConfigFileNotFound;
    // Recorded before reading, so ConfigFileUsed names the file even when it fails to parse.
    s.found_file = path;
  }

  auto text = ReadTextInput(path, kMaxConfigFileSize, "configuration file " + path);
  if (!text) {
    const int code = OSErrorCode(text.error());
    // Reached for a missing explicit path, and also when a file vanishes between the search and
    // the read.
    if (code == ENOENT || code == ENOTDIR) return ErrConfigFileNotFound;
    if (code == 0) return text.error();
    return base::Errorf("cannot read %s: %s", path, std::error_code(code, std::generic_category()).message());
  }
  auto tree = ReadConfigText(*text, type, path);
  if (!tree) return tree.error();
  // The unchecked dereference relies on ReadConfigText always giving a map.
  s.file = NormalizeMap(std::move(*tree->If<ConfigMap>()));
  return nullptr;
}

std::string ConfigStore::ConfigFileUsed() const {
  std::shared_lock lock(mu_);
  return state_->config_file.empty() ? state_->found_file : state_->config_file;
}

// Dots stay as they are: prefix "app" and key "tls.certdir" give "APP_TLS.CERTDIR". Without a
// prefix there is no leading underscore.
std::string ConfigStore::EnvNameLocked(const std::string& key) const {
  if (state_->env_prefix.empty()) return UpperAscii(key);
  return UpperAscii(state_->env_prefix) + "_" + UpperAscii(key);
}

// The result points either into the store or at `scratch`, so it is valid only while the lock is
// held and `scratch` lives unchanged. It may be a map, taken from a single layer.
const ConfigValue* ConfigStore::FindLeafLocked(const std::string& key, ConfigValue& scratch,
                                               bool with_flag_default) const {
  const State& s = *state_;
  if (const ConfigValue* v = FindSet(s.overrides, key)) return v;
  const FlagBinding* flag = s.FindFlag(key);
  // These callbacks run with mu_ held, so they must not call back into the store.
  if (flag && flag->changed && flag->changed()) {
    scratch = ConfigValue(flag->value ? flag->value() : flag->default_value);
    return &scratch;
  }
  if (s.automatic_env) {
    const char* env = std::getenv(EnvNameLocked(key).c_str());
    // An empty variable counts as unset. Other values are kept as text, and the typed getters
    // convert them.
    if (env != nullptr && *env != '\0') {
      scratch = ConfigValue(env);
      return &scratch;
    }
  }
  if (const ConfigValue* v = FindSet(s.file, key)) return v;
  if (const ConfigValue* v = FindSet(s.defaults, key)) return v;
  // Comes last, so a value from SetDefault beats the flag's own default.
  if (with_flag_default && flag) {
    scratch = ConfigValue(flag->default_value);
    return &scratch;
  }
  return nullptr;
}

ConfigValue ConfigStore::GetLocked(const std::string& key) const {
  ConfigValue scratch;
  const ConfigValue* v = FindLeafLocked(key, scratch, true);
  // A map is not returned directly, since it shows just one layer. With tls: {cert: a} in the file
  // and tls: {cert: b, key: c} in the defaults, the group built below is {cert: a, key: c}.
  if (v != nullptr && !v->is_map()) return *v;
  // A group: every listed key below it, each from the layer that wins.
  const std::string prefix = key + ".";
  ConfigMap group;
  bool any = false;
  for (const std::string& k : AllKeysLocked()) {
    // The dot in the prefix keeps "tlsx.cert" out of group "tls".
    if (k.size() <= prefix.size() || k.compare(0, prefix.size(), prefix) != 0) continue;
    ConfigValue leaf_scratch;
    if (const ConfigValue* leaf = FindLeafLocked(k, leaf_scratch, true)) {
      group.SetPath(std::string_view(k).substr(prefix.size()), *leaf);
      any = true;
    }
  }
  if (any) return ConfigValue(std::move(group));
  // With no keys below it, `v` can still be an empty group; otherwise the result is null.
  return v != nullptr ? *v : ConfigValue();
}

// Keys known only from the environment are not listed, though Get finds them. Bound flags are
// listed even when unchanged.
std::vector<std::string> ConfigStore::AllKeysLocked() const {
  const State& s = *state_;
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  // A key of a lower layer is left out when a higher layer already holds
  // that key, a value above it (a prefix) or a group at it.
  auto shadowed = [&](const std::string& k) {
    if (seen.contains(k)) return true;
    for (size_t dot = k.find('.'); dot != std::string::npos; dot = k.find('.', dot + 1)) {
      if (seen.contains(std::string_view(k).substr(0, dot))) return true;
    }
    const std::string group = k + ".";
    // The set is sorted, so if any key starts with "tls.", the first one not less than "tls."
    // does; one probe is enough.
    auto it = seen.lower_bound(group);
    return it != seen.end() && it->starts_with(group);
  };
  auto add_layer = [&](const std::vector<std::string>& keys) {
    // The whole layer is checked before any of it is added, so keys of one layer do not shadow
    // each other: flags "tls" and "tls.cert" are both listed.
    std::vector<std::string> accepted;
    for (const auto& k : keys) {
      if (!shadowed(k)) accepted.push_back(k);
    }
    for (auto& k : accepted) {
      if (seen.insert(k).second) out.push_back(std::move(k));
    }
  };
  std::vector<std::string> layer;
  Flatten(s.overrides, layer);
  add_layer(layer);
  layer.clear();
  for (const auto& [k, f] : s.flags) layer.push_back(k);
  add_layer(layer);
  layer.clear();
  Flatten(s.file, layer);
  add_layer(layer);
  layer.clear();
  Flatten(s.defaults, layer);
  add_layer(layer);
  return out;
}

// A flag's own default does not make a key set, but a value from SetDefault does.
bool ConfigStore::IsSet(std::string_view key) const {
  std::shared_lock lock(mu_);
  ConfigValue scratch;
  return FindLeafLocked(LowerKey(key), scratch, false) != nullptr;
}

ConfigValue ConfigStore::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  return GetLocked(LowerKey(key));
}

// An unset key gives a null value, which these getters turn into "", false, zero or an empty list.
std::string ConfigStore::GetString(std::string_view key) const { return ToText(Get(key)); }
bool ConfigStore::GetBool(std::string_view key) const { return ToBool(Get(key)); }
int64_t ConfigStore::GetInt(std::string_view key) const { return ToInt(Get(key)); }
double ConfigStore::GetFloat(std::string_view key) const { return ToFloat(Get(key)); }
std::chrono::nanoseconds ConfigStore::GetDuration(std::string_view key) const { return ToDuration(Get(key)); }
std::vector<std::string> ConfigStore::GetStringSlice(std::string_view key) const {
  return ToStringSlice(Get(key));
}

// Anything but a group gives an empty map, so a scalar and an unset key look the same here.
ConfigMap ConfigStore::GetStringMap(std::string_view key) const {
  ConfigValue v = Get(key);
  if (ConfigMap* m = v.If<ConfigMap>()) return std::move(*m);
  return ConfigMap();
}

std::vector<std::string> ConfigStore::AllKeys() const {
  std::shared_lock lock(mu_);
  return AllKeysLocked();
}

}  // namespace tovu::tools
