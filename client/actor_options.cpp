/*
 * Turns one actor's configuration into an ActorOptions and gives kind-checked access to the
 * settings of its service. ReadActor settles the name from the key, parses id, kind and status
 * when they are given, and takes over the service type and settings unchecked. The settings are
 * checked later, when a getter asks for one: it looks the value up through FindSetting, tests the
 * stored kind and returns either the value or an error worded with SettingText or SettingDetail.
 * No getter converts between kinds.
 */
#include "client/actor_options.h"

#include <charconv>
#include <system_error>
#include <utility>

#include "record/uuid.h"
#include "base/format.h"

namespace tovu {

namespace {

using tools::ConfigValue;
using Kind = tools::ConfigValue::Kind;

// The setting, or nullptr when it is absent or null.
const ConfigValue* FindSetting(const tools::ConfigMap& settings, std::string_view name) {
  const ConfigValue* v = settings.Find(name);
  // Treating null as absent gives a setting written as null its default instead of a wrong-kind
  // error.
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

}  // namespace

std::string SettingText(const ConfigValue& v) {
  // Each case dereferences If without a test because the kind has already been matched.
  switch (v.kind()) {
    case Kind::kString: return *v.If<std::string>();
    case Kind::kBool: return *v.If<bool>() ? "true" : "false";
    case Kind::kInt: return std::to_string(*v.If<int64_t>());
    case Kind::kDouble: {
      char buf[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // so 0.1 gives "0.1". It adds no terminating zero, hence the string is built up to r.ptr.
      auto r = std::to_chars(buf, buf + sizeof buf, *v.If<double>());
      return std::string(buf, r.ptr);
    }
    default: return v.String();
  }
}

std::string SettingDetail(const ConfigValue& v) {
  switch (v.kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool(" + v.String() + ")";
    case Kind::kInt: return "int(" + v.String() + ")";
    case Kind::kDouble: return "float(" + v.String() + ")";
    case Kind::kString: return "text(" + v.String() + ")";
    case Kind::kList: return "list" + v.String();
    case Kind::kMap: return "map" + v.String();
  }
  // Reached only for a kind that the switch does not list.
  return v.String();
}

base::Result<std::string> ServiceOptions::GetStringSetting(std::string_view name) const {
  const ConfigValue* v = FindSetting(Settings, name);
  // The caller cannot tell an absent setting from one set to the empty text.
  if (v == nullptr) return std::string();
  if (const std::string* s = v->If<std::string>()) return *s;
  return base::Fail(base::Errorf("Invalid configuration value: %s", SettingText(*v)));
}

base::Result<int64_t> ServiceOptions::GetIntSettingD(std::string_view name, int64_t def) const {
  const ConfigValue* v = FindSetting(Settings, name);
  if (v == nullptr) return def;
  // The text "5" is not an integer here: it fails with "Invalid configuration value '5'. Expected
  // an integer".
  if (const int64_t* i = v->If<int64_t>()) return *i;
  return base::Fail(base::Errorf("Invalid configuration value '%s'. Expected an integer", SettingText(*v)));
}

base::Result<bool> ServiceOptions::GetBoolSettingD(std::string_view name, bool def) const {
  const ConfigValue* v = FindSetting(Settings, name);
  if (v == nullptr) return def;
  if (const bool* b = v->If<bool>()) return *b;
  return base::Fail(base::Errorf("Invalid configuration value '%s'. Expected a boolean", SettingText(*v)));
}

base::Result<std::vector<std::string>> ServiceOptions::GetStringSliceSetting(std::string_view name) const {
  std::vector<std::string> out;
  const ConfigValue* v = FindSetting(Settings, name);
  if (v == nullptr) return out;
  const ConfigValue::List* list = v->If<ConfigValue::List>();
  if (list == nullptr) {
    return base::Fail(
        base::Errorf("Invalid configuration value '%s'. Expected an array of strings", SettingDetail(*v)));
  }
  for (const ConfigValue& e : *list) {
    const std::string* s = e.If<std::string>();
    // One wrong member fails the whole list: for ["a", 1] the error names int(1) and the "a"
    // already collected is dropped.
    if (s == nullptr) {
      return base::Fail(base::Errorf("Invalid configuration entry '%s'. Expected a string", SettingDetail(e)));
    }
    out.push_back(*s);
  }
  return out;
}

bool IsDecimalInteger(std::string_view key) {
  std::string_view digits = key;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Rejects the empty key and a lone sign. It also guarantees that key.front() below has a
  // character to read.
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars takes a '-' but no '+'.
  std::string_view number = key.front() == '+' ? key.substr(1) : key;
  int64_t value = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits alone are not enough: 9223372036854775808 is one above the int64_t maximum, so
  // from_chars reports a range error and the key counts as an ordinary name.
  return r.ec == std::errc() && r.ptr == number.data() + number.size();
}

base::Result<ActorOptions> ReadActor(const tools::ConfigStore& actor, std::string_view actor_key) {
  ActorOptions opts;
  api::Actor& a = opts.Actor;

  std::string name = actor.GetString("name");
  // An integer key does not serve as a name, so key "7" needs an explicit one, while key "relay"
  // may leave the name out or repeat it.
  if (IsDecimalInteger(actor_key)) {
    if (name.empty()) return base::Fail(base::Errorf("Actor %s is missing a name", actor_key));
    a.Name = std::move(name);
  } else {
    // The comparison is exact, letter case included: key "relay" with name "Relay" fails.
    if (!name.empty() && name != actor_key) {
      return base::Fail(
          base::Errorf("Actor name inconsistent. Key is '%s', name is '%s'", actor_key, name));
    }
    a.Name = std::string(actor_key);
  }

  // An empty text counts as not given, here and for kind and status below, and leaves the field at
  // its initial value.
  if (std::string id = actor.GetString("id"); !id.empty()) {
    auto uuid = record::UUIDFromString(id);
    if (!uuid) return base::Fail(uuid.error());
    a.ID = *uuid;
  }
  if (std::string kind = actor.GetString("kind"); !kind.empty()) {
    if (base::Error err = api::UnmarshalText(kind, &a.Kind)) return base::Fail(err);
  }
  if (std::string status = actor.GetString("status"); !status.empty()) {
    if (base::Error err = api::UnmarshalText(status, &a.Status)) return base::Fail(err);
  }
  a.Roles = actor.GetStringSlice("roles");

  opts.Service.Type = actor.GetString("service.type");
  opts.Service.Settings = actor.GetStringMap("service.settings");
  return opts;
}

}  // namespace tovu
