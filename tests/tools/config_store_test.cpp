#include "tools/config_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/config_readers.h"
#include "tools/config_test_util.h"
#include "tools/duration.h"

namespace tovu::tools {
namespace {

using namespace std::chrono_literals;
using testing_util::ScopedEnv;
using testing_util::ScratchDir;

// The five formats under all eight extensions.
const std::vector<std::string> kAllExtensions = {"json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl"};

std::string Family(const std::string& ext) {
  if (ext == "yml") return "yaml";
  if (ext == "props" || ext == "prop") return "properties";
  return ext;
}

// account-name = "file" and tls.certdir = "file", nothing else.
std::string PrecedenceFixture(const std::string& ext) {
  std::string f = Family(ext);
  if (f == "json") return R"({"account-name": "file", "tls": {"certdir": "file"}})";
  if (f == "toml") return "account-name = \"file\"\n[tls]\ncertdir = \"file\"\n";
  if (f == "yaml") return "account-name: file\ntls:\n  certdir: file\n";
  if (f == "properties") return "account-name=file\ntls.certdir=file\n";
  return "account-name = \"file\"\ntls { certdir = \"file\" }\n";
}

// A configuration with groups, lists, settings and two actors; keys spelt
// with capitals where a user might.
std::string RichFixture(const std::string& ext) {
  std::string f = Family(ext);
  if (f == "json") {
    return R"({
  "Account-Name": "file-account",
  "nats-timeout": "10s",
  "tls": {"certdir": "certs", "timeout": 0.5},
  "actors": {
    "relay": {"kind": "worker", "roles": ["a", "b", "c"],
              "service": {"type": "demo.relay", "settings": {"Interval": 5, "Message": "hi"}}},
    "0": {"name": "Relay"}
  }
})";
  }
  if (f == "toml") {
    return R"(Account-Name = "file-account"
nats-timeout = "10s"
[tls]
certdir = "certs"
timeout = 0.5
[actors.relay]
kind = "worker"
roles = ["a", "b", "c"]
[actors.relay.service]
type = "demo.relay"
[actors.relay.service.settings]
Interval = 5
Message = "hi"
[actors.0]
name = "Relay"
)";
  }
  if (f == "yaml") {
    return R"(Account-Name: file-account
nats-timeout: 10s
tls:
  certdir: certs
  timeout: 0.5
actors:
  relay:
    kind: worker
    roles: [a, b, c]
    service:
      type: demo.relay
      settings:
        Interval: 5
        Message: hi
  0:
    name: Relay
)";
  }
  if (f == "properties") {
    return R"(Account-Name = file-account
nats-timeout = 10s
tls.certdir = certs
tls.timeout = 0.5
actors.relay.kind = worker
actors.relay.roles = a b c
actors.relay.service.type = demo.relay
actors.relay.service.settings.Interval = 5
actors.relay.service.settings.Message = hi
actors.0.name = Relay
)";
  }
  return R"(Account-Name = "file-account"
nats-timeout = "10s"
tls {
  certdir = "certs"
  timeout = 0.5
}
actors "relay" {
  kind = "worker"
  roles = ["a", "b", "c"]
  service {
    type = "demo.relay"
    settings {
      Interval = 5
      Message = "hi"
    }
  }
}
actors "0" {
  name = "Relay"
}
)";
}

// account-name set to `value`.
std::string AccountFixture(const std::string& ext, const std::string& value) {
  std::string f = Family(ext);
  if (f == "json") return "{\"account-name\": \"" + value + "\"}";
  if (f == "yaml") return "account-name: " + value + "\n";
  if (f == "properties") return "account-name=" + value + "\n";
  return "account-name = \"" + value + "\"\n";  // toml, hcl
}

FlagBinding Flag(const std::string& name, std::string default_value, bool given, std::string value) {
  return FlagBinding{name, std::move(default_value), [given] { return given; }, [value] { return value; }};
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// ---- precedence ----

struct PrecedenceRow {
  const char* name;
  bool in_file;                     // the key is one the fixture file holds
  bool program;                     // Set(key, "program")
  bool flag_bound;                  // a flag with default "flagdefault" is bound
  bool flag_given;                  // ... and given on the command line as "flag"
  std::optional<std::string> env;   // the environment variable
  bool program_default;             // SetDefault(key, "default")
  std::string want;                 // GetString
  bool want_set;                    // IsSet
};

const PrecedenceRow kPrecedenceRows[] = {
    {"flag_default_alone", false, false, true, false, std::nullopt, false, "flagdefault", false},
    {"file_over_flag_default", true, false, true, false, std::nullopt, false, "file", true},
    {"program_default_over_flag_default", false, false, true, false, std::nullopt, true, "default", true},
    {"file_over_program_default", true, false, true, false, std::nullopt, true, "file", true},
    {"env_over_file", true, false, true, false, "env", true, "env", true},
    {"env_over_flag_default", false, false, true, false, "env", false, "env", true},
    {"empty_env_is_unset", true, false, true, false, "", false, "file", true},
    {"empty_env_leaves_flag_default", false, false, true, false, "", false, "flagdefault", false},
    {"given_flag_over_env", true, false, true, true, "env", true, "flag", true},
    {"program_over_given_flag", true, true, true, true, "env", true, "program", true},
    {"program_alone", false, true, false, false, std::nullopt, false, "program", true},
    {"nothing", false, false, false, false, std::nullopt, false, "", false},
};

// Keys in the fixture and keys not in it, top level and inside a group, with
// their environment variable names.
struct KeyCase {
  std::string key;
  std::string env_name;
};
const KeyCase kKeysInFile[] = {{"account-name", "TOVUC_ACCOUNT-NAME"}, {"tls.certdir", "TOVUC_TLS.CERTDIR"}};
const KeyCase kKeysNotInFile[] = {{"persistent-store", "TOVUC_PERSISTENT-STORE"}, {"tls.csr", "TOVUC_TLS.CSR"}};

class ConfigPrecedence : public ::testing::TestWithParam<std::string> {};

TEST_P(ConfigPrecedence, ProgramThenGivenFlagThenEnvThenFileThenDefaults) {
  const std::string ext = GetParam();
  ScratchDir dir;
  std::string path = dir.Write("precedence." + ext, PrecedenceFixture(ext));
  for (const PrecedenceRow& row : kPrecedenceRows) {
    for (const KeyCase& k : row.in_file ? kKeysInFile : kKeysNotInFile) {
      SCOPED_TRACE(std::string(row.name) + " / " + k.key);
      ScopedEnv env(k.env_name, row.env);
      ConfigStore store;
      store.SetConfigFile(path);
      ASSERT_EQ(store.ReadInConfig(), nullptr);
      store.SetEnvPrefix("TOVUC");
      store.AutomaticEnv();
      if (row.flag_bound) store.BindFlag(k.key, Flag(k.key, "flagdefault", row.flag_given, "flag"));
      if (row.program) store.Set(k.key, "program");
      if (row.program_default) store.SetDefault(k.key, "default");
      EXPECT_EQ(store.GetString(k.key), row.want);
      EXPECT_EQ(store.IsSet(k.key), row.want_set);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ConfigPrecedence, ::testing::ValuesIn(kAllExtensions),
                         [](const auto& info) { return info.param; });

// ---- environment ----

TEST(ConfigEnvironment, KeysAreLookedUpUpperCaseWithDotsAndDashesKept) {
  ScopedEnv certdir("TOVUC_TLS.CERTDIR", "/env/certs");
  ScopedEnv timeout("TOVUC_NATS-TIMEOUT", "1m30s");
  ScopedEnv underscored("TOVUC_TLS_CSR", "not-this");
  ScopedEnv no_prefix("TLS.ROOTCA", "not-this-either");
  ConfigStore store;
  store.SetEnvPrefix("tovuc");  // the prefix is upper-cased too
  store.AutomaticEnv();
  EXPECT_EQ(store.GetString("tls.certdir"), "/env/certs");
  EXPECT_EQ(store.GetString("TLS.CertDir"), "/env/certs");
  EXPECT_EQ(store.GetDuration("nats-timeout"), 90s);
  EXPECT_EQ(store.GetString("tls.csr"), "");
  EXPECT_EQ(store.GetString("tls.rootca"), "");
}

TEST(ConfigEnvironment, OnlyConsultedWithAutomaticEnv) {
  ScopedEnv name("TOVUC_ACCOUNT-NAME", "env");
  ConfigStore store;
  store.SetEnvPrefix("TOVUC");
  EXPECT_FALSE(store.IsSet("account-name"));
  store.AutomaticEnv();
  EXPECT_EQ(store.GetString("account-name"), "env");
}

TEST(ConfigEnvironment, ReachesLeavesInsideFileGroupsButIsNeverListed) {
  ScratchDir dir;
  ScopedEnv kind("TOVUC_ACTORS.RELAY.KIND", "emitter");
  ScopedEnv other("TOVUC_ACTORS.GHOST.KIND", "worker");
  ConfigStore store;
  store.SetConfigFile(dir.Write("c.yaml", RichFixture("yaml")));
  ASSERT_EQ(store.ReadInConfig(), nullptr);
  store.SetEnvPrefix("TOVUC");
  store.AutomaticEnv();
  EXPECT_EQ(store.GetString("actors.relay.kind"), "emitter");
  ConfigValue relay = store.Get("actors.relay");
  ASSERT_NE(relay.Find("kind"), nullptr);
  EXPECT_EQ(*relay.Find("kind"), ConfigValue("emitter"));
  EXPECT_EQ(*relay.Find("service.type"), ConfigValue("demo.relay"));
  std::vector<std::string> keys = store.AllKeys();
  EXPECT_FALSE(Contains(keys, "actors.ghost.kind"));
  EXPECT_EQ(store.Get("actors").Find("ghost"), nullptr);
}

// ---- file search ----

TEST(ConfigSearch, TakesTheFirstExtensionInOrder) {
  ScratchDir dir;
  for (const auto& ext : kAllExtensions) dir.Write("tovu-client." + ext, AccountFixture(ext, "from-" + ext));
  for (const auto& ext : kAllExtensions) {
    SCOPED_TRACE(ext);
    ConfigStore store;
    store.SetConfigName("tovu-client");
    store.AddConfigPath(dir.path());
    ASSERT_EQ(store.ReadInConfig(), nullptr);
    EXPECT_EQ(store.ConfigFileUsed(), dir.path() + "/tovu-client." + ext);
    EXPECT_EQ(store.GetString("account-name"), "from-" + ext);
    std::filesystem::remove(dir.path() + "/tovu-client." + ext);
  }
  ConfigStore store;
  store.SetConfigName("tovu-client");
  store.AddConfigPath(dir.path());
  EXPECT_EQ(store.ReadInConfig(), ErrConfigFileNotFound);
  EXPECT_EQ(store.ConfigFileUsed(), "");
}

TEST(ConfigSearch, DirectoriesInOrderAndDirectoriesNamedLikeFilesSkipped) {
  ScratchDir a, b;
  a.Write("tovu-client.yaml", AccountFixture("yaml", "a-yaml"));
  b.Write("tovu-client.json", AccountFixture("json", "b-json"));
  std::filesystem::create_directory(b.path() + "/tovu-client.toml");
  {
    ConfigStore store;
    store.SetConfigName("tovu-client");
    store.AddConfigPath(a.path());
    store.AddConfigPath(b.path());
    ASSERT_EQ(store.ReadInConfig(), nullptr);
    EXPECT_EQ(store.GetString("account-name"), "a-yaml");
  }
  std::filesystem::create_directory(a.path() + "/sub");
  std::filesystem::create_directory(a.path() + "/sub/tovu-client.json");
  a.Write("sub/tovu-client.hcl", AccountFixture("hcl", "sub-hcl"));
  ConfigStore store;
  store.SetConfigName("tovu-client");
  store.AddConfigPath(a.path() + "/sub/");
  ASSERT_EQ(store.ReadInConfig(), nullptr);
  EXPECT_EQ(store.ConfigFileUsed(), a.path() + "/sub/tovu-client.hcl");
  EXPECT_EQ(store.GetString("account-name"), "sub-hcl");
}

TEST(ConfigSearch, SetConfigNameClearsTheConfiguredPath) {
  ScratchDir dir;
  dir.Write("tovu-client.toml", AccountFixture("toml", "searched"));
  ConfigStore store;
  store.SetConfigFile(dir.path() + "/other.yaml");
  store.SetConfigName("tovu-client");
  store.AddConfigPath(dir.path());
  ASSERT_EQ(store.ReadInConfig(), nullptr);
  EXPECT_EQ(store.GetString("account-name"), "searched");
}

// ---- a configured path ----

TEST(ConfigFile, MissingFileWithAKnownTypeIsNotFoundAndStaysInUse) {
  ScratchDir dir;
  ConfigStore store;
  std::string path = dir.path() + "/missing.yaml";
  store.SetConfigFile(path);
  EXPECT_EQ(store.ReadInConfig(), ErrConfigFileNotFound);
  EXPECT_EQ(store.ConfigFileUsed(), path);
  store.SetConfigFile(dir.path() + "/no-such-dir/c.json");
  EXPECT_EQ(store.ReadInConfig(), ErrConfigFileNotFound);
}

TEST(ConfigFile, UnknownTypeFailsBeforeTheFileIsOpened) {
  ScratchDir dir;
  struct Row {
    std::string name;
    bool exists;
    std::string type;
  };
  for (const Row& row : {Row{"missing.conf", false, "conf"}, Row{"present.conf", true, "conf"},
                         Row{"noext", false, ""}, Row{"upper.YAML", true, "YAML"}, Row{"a.yaml.bak", false, "bak"}}) {
    SCOPED_TRACE(row.name);
    std::string path = dir.path() + "/" + row.name;
    if (row.exists) dir.Write(row.name, "account-name: x\n");
    ConfigStore store;
    store.SetConfigFile(path);
    base::Error err = store.ReadInConfig();
    ASSERT_TRUE(err);
    EXPECT_NE(err, ErrConfigFileNotFound);
    EXPECT_EQ(err.Message(), path + ": unsupported configuration file type \"" + row.type + "\"");
    EXPECT_EQ(store.GetString("account-name"), "");
  }
}

TEST(ConfigFile, UnreadableFileIsAFailureNamingIt) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path() + "/dir.json");
  ConfigStore store;
  store.SetConfigFile(dir.path() + "/dir.json");
  base::Error err = store.ReadInConfig();
  ASSERT_TRUE(err);
  EXPECT_NE(err, ErrConfigFileNotFound);
  EXPECT_EQ(err.Message(), "cannot read " + dir.path() + "/dir.json: Is a directory");
}

struct ParseErrorRow {
  std::string ext;
  std::string text;
  std::string place;  // "<line>:<column>"
};

TEST(ConfigFile, ParseErrorsNameTheFileAndThePlace) {
  const ParseErrorRow rows[] = {
      {"json", "{\n  \"a\": 1,\n  \"b\" 2\n}", "3:7"},
      {"json", "{\"a\": tru}", "1:10"},  // where the reader stopped
      {"json", "\n  [1, 2]", "2:3"},
      {"toml", "a = 1\nb = \n", "2:5"},
      {"toml", "[tls]\ncertdir = 'x'\n[tls]\n", "3:1"},
      {"yaml", "a: 1\nb: [1, 2\n", "3:1"},
      {"yml", "a: b: c\n", "1:5"},
      {"yaml", "- a\n- b\n", "1:1"},
      {"properties", "a=1\nb=\\u00G0\n", "2:3"},
      {"hcl", "a = 1\ntls {\n  certdir = \n}\n", "4:1"},
  };
  ScratchDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ext + ": " + row.text);
    std::string path = dir.Write("bad." + row.ext, row.text);
    ConfigStore store;
    store.SetConfigFile(path);
    base::Error err = store.ReadInConfig();
    ASSERT_TRUE(err);
    EXPECT_NE(err, ErrConfigFileNotFound);
    EXPECT_EQ(err.Message().rfind(path + ":" + row.place + ": ", 0), 0u) << err.Message();
  }
}

TEST(ConfigFile, ParseErrorsDoNotCopyTheFileText) {
  // A file cut short inside a private key: the message gives the place, not
  // the text read.
  const std::string body = "MHcCAQEEQgBn4b1F7oS2kq";
  const std::string rows[] = {
      "{\"tls.private-key\": \"-----BEGIN EC PRIVATE KEY-----\\n" + body,
      "{\"tls\": {\"private-key\": \"-----BEGIN EC PRIVATE KEY-----\\n" + body + "\" \"x\": 1}}",
  };
  ScratchDir dir;
  for (const auto& text : rows) {
    SCOPED_TRACE(text);
    std::string path = dir.Write("cut.json", text);
    ConfigStore store;
    store.SetConfigFile(path);
    base::Error err = store.ReadInConfig();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(path + ":1:", 0), 0u) << err.Message();
    EXPECT_EQ(err.Message().find(body), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("last read"), std::string::npos) << err.Message();
  }
}

TEST(ConfigFile, AFailedReadKeepsTheValuesReadBefore) {
  ScratchDir dir;
  ConfigStore store;
  store.SetConfigFile(dir.Write("good.json", AccountFixture("json", "good")));
  ASSERT_EQ(store.ReadInConfig(), nullptr);
  store.SetConfigFile(dir.Write("bad.json", "{"));
  EXPECT_TRUE(store.ReadInConfig());
  EXPECT_EQ(store.GetString("account-name"), "good");
}

TEST(ConfigFile, EmptyFilesGiveNoKeys) {
  ScratchDir dir;
  for (const std::string ext : {"toml", "yaml", "properties", "hcl"}) {
    SCOPED_TRACE(ext);
    ConfigStore store;
    store.SetConfigFile(dir.Write("empty." + ext, ""));
    EXPECT_EQ(store.ReadInConfig(), nullptr);
    EXPECT_TRUE(store.AllKeys().empty());
  }
}

// ---- nested keys, lists, maps and the actors, from every format ----

class ConfigRichFile : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    store_.SetConfigFile(dir_.Write("tovu-client." + GetParam(), RichFixture(GetParam())));
    base::Error err = store_.ReadInConfig();
    ASSERT_EQ(err, nullptr) << err.Message();
  }
  ScratchDir dir_;
  ConfigStore store_;
};

TEST_P(ConfigRichFile, KeysAreCaseInsensitiveAndListedLowerCase) {
  EXPECT_EQ(store_.GetString("account-name"), "file-account");
  EXPECT_EQ(store_.GetString("ACCOUNT-NAME"), "file-account");
  std::vector<std::string> keys = store_.AllKeys();
  for (const char* k : {"account-name", "nats-timeout", "tls.certdir", "tls.timeout", "actors.relay.kind",
                        "actors.relay.roles", "actors.relay.service.type", "actors.relay.service.settings.interval",
                        "actors.relay.service.settings.message", "actors.0.name"}) {
    EXPECT_TRUE(Contains(keys, k)) << k;
  }
  EXPECT_EQ(keys.size(), 10u);
}

TEST_P(ConfigRichFile, NestedValuesListsAndMaps) {
  EXPECT_EQ(store_.GetString("tls.certdir"), "certs");
  EXPECT_DOUBLE_EQ(store_.GetFloat("tls.timeout"), 0.5);
  EXPECT_EQ(store_.GetDuration("nats-timeout"), 10s);
  EXPECT_EQ(store_.GetStringSlice("actors.relay.roles"), (std::vector<std::string>{"a", "b", "c"}));
  ConfigMap tls = store_.GetStringMap("tls");
  ASSERT_EQ(tls.size(), 2u);
  EXPECT_EQ(*tls.Find("certdir"), ConfigValue("certs"));
  EXPECT_TRUE(store_.GetStringMap("account-name").empty());
  EXPECT_TRUE(store_.IsSet("tls"));
  EXPECT_FALSE(store_.IsSet("tls.csr"));
}

TEST_P(ConfigRichFile, ActorsReadAsAGroupInFileOrder) {
  ConfigValue actors = store_.Get("actors");
  const ConfigMap* m = actors.If<ConfigMap>();
  ASSERT_NE(m, nullptr) << actors.String();
  std::vector<std::string> names;
  for (const auto& e : *m) names.push_back(e.key);
  EXPECT_EQ(names, (std::vector<std::string>{"relay", "0"}));
  EXPECT_EQ(store_.GetString("actors.relay.kind"), "worker");
  EXPECT_EQ(store_.GetString("actors.relay.service.type"), "demo.relay");
  EXPECT_EQ(store_.GetString("actors.0.name"), "Relay");  // values keep their case

  ConfigMap settings = store_.GetStringMap("actors.relay.service.settings");
  std::vector<std::string> setting_keys;
  for (const auto& e : settings) setting_keys.push_back(e.key);
  EXPECT_EQ(setting_keys, (std::vector<std::string>{"interval", "message"}));
  const ConfigValue* interval = settings.Find("interval");
  ASSERT_NE(interval, nullptr);
  // Properties files only hold texts.
  EXPECT_EQ(*interval, Family(GetParam()) == "properties" ? ConfigValue("5") : ConfigValue(5));
  EXPECT_EQ(*settings.Find("message"), ConfigValue("hi"));
}

TEST_P(ConfigRichFile, ProgramValuesMergeIntoFileGroups) {
  store_.Set("actors.relay.kind", "emitter");
  store_.BindFlag("tls.timeout", Flag("tls.timeout", "4", true, "7"));
  ConfigValue relay = store_.Get("actors.relay");
  EXPECT_EQ(*relay.Find("kind"), ConfigValue("emitter"));
  EXPECT_EQ(*relay.Find("service.type"), ConfigValue("demo.relay"));
  ConfigMap tls = store_.GetStringMap("tls");
  EXPECT_EQ(*tls.Find("timeout"), ConfigValue("7"));
  EXPECT_EQ(*tls.Find("certdir"), ConfigValue("certs"));
}

INSTANTIATE_TEST_SUITE_P(Formats, ConfigRichFile, ::testing::ValuesIn(kAllExtensions),
                         [](const auto& info) { return info.param; });

TEST(ConfigKeys, ListedFromFileFlagsProgramAndDefaultsWithShadowedKeysLeftOut) {
  ScratchDir dir;
  ConfigStore store;
  store.SetConfigFile(dir.Write("c.json", R"({"b": 1, "tls": {"certdir": "x"}, "over": {"deep": 1}})"));
  ASSERT_EQ(store.ReadInConfig(), nullptr);
  store.Set("a", 1);
  store.Set("over", "leaf");  // a program value above the file's group
  store.BindFlag("tls.timeout", Flag("tls.timeout", "4", false, ""));
  store.SetDefault("z", true);
  EXPECT_EQ(store.AllKeys(), (std::vector<std::string>{"a", "over", "tls.timeout", "b", "tls.certdir", "z"}));
  EXPECT_EQ(store.Get("over"), ConfigValue("leaf"));
}

TEST(ConfigKeys, DottedFileKeysAreGroups) {
  ScratchDir dir;
  ConfigStore store;
  store.SetConfigFile(dir.Write("c.json", R"({"tls.certdir": "x", "TLS": {"timeout": 1}})"));
  ASSERT_EQ(store.ReadInConfig(), nullptr);
  EXPECT_EQ(store.GetString("tls.certdir"), "x");
  EXPECT_EQ(store.GetInt("tls.timeout"), 1);
  EXPECT_EQ(store.AllKeys(), (std::vector<std::string>{"tls.certdir", "tls.timeout"}));
}

// ---- reading values ----

TEST(ConfigValues, DurationsAsTheClientReadsThem) {
  struct Row {
    ConfigValue value;
    std::chrono::nanoseconds want;
  };
  const Row rows[] = {
      {"10s", 10s},
      {"10", 10ns},  // no unit letter: nanoseconds
      {"ten", 0ns},  // has unit letters but is no duration
      {"1m30s", 90s},
      {"250ms", 250ms},
      {"1.5h", 90min},
      {"-1s", -1s},
      {"+2us", 2us},
      {"3\xC2\xB5s", 3us},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2h45m0.5s", 2h + 45min + 500ms},
      {"0", 0ns},
      {"-0", 0ns},
      {"1h1", 0ns},   // missing unit
      {"5S", 0ns},    // units are lower case
      {"1d", 0ns},    // unknown unit
      {"1 s", 0ns},
      {"", 0ns},
      {"9223372036854775807", std::chrono::nanoseconds(INT64_MAX)},
      {"9223372036854775808", 0ns},  // beyond the range
      {"2562047h", 2562047h},
      {"2562048h", 0ns},
      {int64_t{10}, 10ns},
      {1.9, 1ns},
      {true, 0ns},
      {ConfigValue::List{ConfigValue("1s")}, 0ns},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.String());
    ConfigStore store;
    store.Set("nats-timeout", row.value);
    EXPECT_EQ(store.GetDuration("nats-timeout"), row.want);
  }
}

TEST(ConfigValues, DurationTextErrorsQuoteTheInput) {
  EXPECT_EQ(ParseDuration("1h1").error().Message(), "missing unit in duration \"1h1\"");
  EXPECT_EQ(ParseDuration("5x").error().Message(), "unknown unit \"x\" in duration \"5x\"");
  EXPECT_EQ(ParseDuration("").error().Message(), "invalid duration \"\"");
  EXPECT_EQ(ParseDuration("-9223372036854775808ns").value(), std::chrono::nanoseconds(INT64_MIN));
}

TEST(ConfigValues, DecimalNumbersBoolsIntsAndTexts) {
  struct Row {
    ConfigValue value;
    double f;
    bool b;
    int64_t i;
    std::string s;
  };
  const Row rows[] = {
      {"0.5", 0.5, false, 0, "0.5"},
      {"2.0000000009", 2.0000000009, false, 0, "2.0000000009"},
      {int64_t{4}, 4, true, 4, "4"},
      {2.5, 2.5, true, 2, "2.5"},
      {-4.9, -4.9, true, -4, "-4.9"},
      {"+7", 7, false, 7, "+7"},
      {"-3", -3, false, -3, "-3"},
      {"abc", 0, false, 0, "abc"},
      {"true", 0, true, 0, "true"},
      {"1", 1, true, 1, "1"},
      {"t", 0, true, 0, "t"},
      {"TRUE", 0, true, 0, "TRUE"},
      {"yes", 0, false, 0, "yes"},
      {"", 0, false, 0, ""},
      {true, 1, true, 1, "true"},
      {false, 0, false, 0, "false"},
      {ConfigValue(), 0, false, 0, ""},
      {ConfigValue::List{ConfigValue(1)}, 0, false, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.String());
    ConfigStore store;
    store.Set("k", row.value);
    EXPECT_DOUBLE_EQ(store.GetFloat("k"), row.f);
    EXPECT_EQ(store.GetBool("k"), row.b);
    EXPECT_EQ(store.GetInt("k"), row.i);
    EXPECT_EQ(store.GetString("k"), row.s);
  }
}

TEST(ConfigValues, TlsTimeoutFromTheFlagDefaultAndFromText) {
  ConfigStore store;
  store.BindFlag("tls.timeout", Flag("tls.timeout", "4", false, "4"));
  EXPECT_DOUBLE_EQ(store.GetFloat("tls.timeout"), 4.0);
  ScopedEnv env("TOVUC_TLS.TIMEOUT", "0.5");
  store.SetEnvPrefix("TOVUC");
  store.AutomaticEnv();
  EXPECT_DOUBLE_EQ(store.GetFloat("tls.timeout"), 0.5);
}

TEST(ConfigValues, StringSlices) {
  struct Row {
    ConfigValue value;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {ConfigValue::List{ConfigValue("a"), ConfigValue(2), ConfigValue(true)}, {"a", "2", "true"}},
      {"a b  c", {"a", "b", "c"}},
      {"\t a\n", {"a"}},
      {"", {}},
      {int64_t{5}, {"5"}},
      {ConfigMap(), {}},
      {ConfigValue(), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.String());
    ConfigStore store;
    store.Set("roles", row.value);
    EXPECT_EQ(store.GetStringSlice("roles"), row.want);
  }
}

TEST(ConfigValues, MissingKeysGiveZeroValues) {
  ConfigStore store;
  EXPECT_TRUE(store.Get("nope").is_null());
  EXPECT_EQ(store.GetString("nope"), "");
  EXPECT_FALSE(store.GetBool("nope"));
  EXPECT_EQ(store.GetInt("nope"), 0);
  EXPECT_EQ(store.GetFloat("nope"), 0);
  EXPECT_EQ(store.GetDuration("nope"), 0ns);
  EXPECT_TRUE(store.GetStringSlice("nope").empty());
  EXPECT_TRUE(store.GetStringMap("nope").empty());
  EXPECT_FALSE(store.IsSet("nope"));
}

TEST(ConfigValues, YamlScalarsResolveByTheCoreSchema) {
  auto v = ReadConfigText(
      "i: 12\nneg: -3\nhex: 0x1f\noct: 0o17\nf: 1.5e2\nb: True\nn: ~\nq: \"12\"\ns: yes\nt: !!str 5\n"
      "big: 99999999999999999999\n",
      "yaml", "x.yaml");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->String(),
            R"({"i": 12, "neg": -3, "hex": 31, "oct": 15, "f": 150.0, "b": true, "n": null, "q": "12", "s": "yes", )"
            R"("t": "5", "big": 1e+20})");
}

TEST(ConfigValues, YamlAliasesThatExpandTooFarAreRefused) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 8; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) text += ", " + prev;
    text += "]\n";
  }
  auto v = ReadConfigText(text, "yaml", "laughs.yaml");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("laughs.yaml: "), std::string::npos);
}

// ---- concurrency ----

TEST(ConfigStoreThreads, ReadsRunAlongsideProgramWrites) {
  ScratchDir dir;
  ConfigStore store;
  store.SetConfigFile(dir.Write("c.yaml", RichFixture("yaml")));
  ASSERT_EQ(store.ReadInConfig(), nullptr);
  store.BindFlag("tls.timeout", Flag("tls.timeout", "4", false, ""));
  std::atomic<bool> bad{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (store.GetString("actors.relay.kind") != "worker") bad = true;
        if (store.Get("actors").If<ConfigMap>() == nullptr) bad = true;
        (void)store.AllKeys();
      }
    });
  }
  for (int i = 0; i < 500; ++i) store.Set("tls.private-key", std::to_string(i));
  for (auto& r : readers) r.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(store.GetString("tls.private-key"), "499");
}

}  // namespace
}  // namespace tovu::tools
