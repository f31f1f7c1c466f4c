// ActorOptions: one configured actor, as read from the "actors" group of the
// configuration: the bus's Actor record (ID, name, kind, status and roles;
// its other fields stay empty) and the options of the local actor service
// that backs it.
//
//   actors:
//     relay:
//       kind: worker
//       service:
//         type: demo.relay
//         settings: {interval: 5}
//
// ServiceOptions keeps the settings as the configuration reader gave them
// (texts, integers, floating-point numbers, booleans, lists, nested maps);
// its getters check the kind and fail with a configuration error naming the
// value. Which kinds a file gives depends on its format: a properties file
// and the environment give texts only, so an integer or boolean setting
// must come from a JSON, TOML, YAML or HCL file.
//
// Thread safety: plain values; concurrent reads are safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/tovu.rec.h"
#include "base/result.h"
#include "tools/config_store.h"
#include "tools/config_value.h"

namespace tovu {

struct ServiceOptions {
  // The actor service type in the actor service registry; empty for an
  // actor without a local service.
  std::string Type;
  // The service's settings, keys in lower case.
  tools::ConfigMap Settings;

  // A setting that is absent (or null) gives the empty text, the default or
  // the empty list. A value of another kind fails with, in turn:
  //   "Invalid configuration value: %s"
  //   "Invalid configuration value '%s'. Expected an integer"
  //   "Invalid configuration value '%s'. Expected a boolean"
  //   "Invalid configuration value '%#v'. Expected an array of strings"
  //   "Invalid configuration entry '%#v'. Expected a string" (a list member)
  // where %s is the value's plain text (SettingText) and %#v its detailed
  // form (SettingDetail). A floating-point number is not an integer, even
  // when it has no fraction.
  base::Result<std::string> GetStringSetting(std::string_view name) const;
  base::Result<int64_t> GetIntSettingD(std::string_view name, int64_t def) const;
  base::Result<bool> GetBoolSettingD(std::string_view name, bool def) const;
  // A list of texts; a list of mixed values is accepted when every member
  // is a text.
  base::Result<std::vector<std::string>> GetStringSliceSetting(std::string_view name) const;
};

// A setting's plain text: a text as is, numbers in decimal, true or false,
// lists and maps in the JSON-like form of ConfigValue::String.
std::string SettingText(const tools::ConfigValue& v);
// A setting's detailed form, its kind and contents: text("5"), int(5),
// float(1.5), bool(true), list[1, "a"], map{"k": 1}, null.
std::string SettingDetail(const tools::ConfigValue& v);

struct ActorOptions {
  // The bus record; the configuration sets ID, Name, Kind, Status, Roles.
  api::Actor Actor;
  ServiceOptions Service;
};

// Reads one actor from the configuration narrowed to its group
// ("actors.<actor_key>"), whose keys are name, id, kind, status, roles,
// service.type and service.settings:
//   - under a decimal integer key (optional sign, within 64 bits) the name
//     is required: "Actor %s is missing a name";
//   - under any other key the name is the key, and a name that differs
//     fails with "Actor name inconsistent. Key is '%s', name is '%s'";
//   - id is a UUID text when given (its parse error otherwise); kind and
//     status are enumeration names in any letter case ("Invalid Actor_Kind: "
//     or "Invalid Actor_Status: " and the text otherwise), CONSUMER and
//     PENDING when empty; roles is a list, or one text split at white space.
base::Result<ActorOptions> ReadActor(const tools::ConfigStore& actor, std::string_view actor_key);

// True when `key` is a decimal integer: an optional sign, then digits only,
// within the signed 64-bit range.
bool IsDecimalInteger(std::string_view key);

}  // namespace tovu
