#include "client/coptions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/ec_material.h"
#include "support/log_test_util.h"
#include "tools/config_test_util.h"
#include "tools/pem.h"

namespace tovu {
namespace {

using namespace std::chrono_literals;
using tools::ConfigMap;
using tools::ConfigStore;
using tools::ConfigValue;
using tools::testing_util::ScopedEnv;
using tools::testing_util::ScratchDir;

// ---- Writing one configuration in each file format ----

enum class Format { kJson, kToml, kYaml, kProperties, kHcl };
constexpr Format kFormats[] = {Format::kJson, Format::kToml, Format::kYaml, Format::kProperties, Format::kHcl};

std::string Ext(Format f) {
  switch (f) {
    case Format::kJson: return "json";
    case Format::kToml: return "toml";
    case Format::kYaml: return "yaml";
    case Format::kProperties: return "properties";
    case Format::kHcl: return "hcl";
  }
  return "";
}

void PrintTo(Format f, std::ostream* os) { *os << Ext(f); }

// A double-quoted text with JSON escapes, which JSON, YAML, TOML and HCL all
// read.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string Number(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string Scalar(const ConfigValue& v) {
  switch (v.kind()) {
    case ConfigValue::Kind::kBool: return *v.If<bool>() ? "true" : "false";
    case ConfigValue::Kind::kInt: return std::to_string(*v.If<int64_t>());
    case ConfigValue::Kind::kDouble: return Number(*v.If<double>());
    case ConfigValue::Kind::kString: return Quote(*v.If<std::string>());
    case ConfigValue::Kind::kList: {
      std::string out = "[";
      for (const auto& e : *v.If<ConfigValue::List>()) out += (out.size() > 1 ? ", " : "") + Scalar(e);
      return out + "]";
    }
    default: ADD_FAILURE() << "cannot write " << v.String(); return "";
  }
}

// A properties value: every value is a text there; a list is its texts
// joined by blanks.
std::string PropertiesText(const ConfigValue& v) {
  std::string text;
  if (const auto* l = v.If<ConfigValue::List>()) {
    for (const auto& e : *l) text += (text.empty() ? "" : " ") + *e.If<std::string>();
  } else if (const auto* s = v.If<std::string>()) {
    text = *s;
  } else {
    text = Scalar(v);
  }
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

void WriteJson(const ConfigMap& m, std::string& out) {
  out += "{";
  bool first = true;
  for (const auto& e : m) {
    out += first ? "" : ", ";
    first = false;
    out += Quote(e.key) + ": ";
    if (const auto* sub = e.value.If<ConfigMap>()) {
      WriteJson(*sub, out);
    } else {
      out += Scalar(e.value);
    }
  }
  out += "}";
}

void WriteYaml(const ConfigMap& m, const std::string& pad, std::string& out) {
  for (const auto& e : m) {
    if (const auto* sub = e.value.If<ConfigMap>()) {
      out += pad + Quote(e.key) + ":\n";
      WriteYaml(*sub, pad + "  ", out);
    } else {
      out += pad + Quote(e.key) + ": " + Scalar(e.value) + "\n";
    }
  }
}

void WriteToml(const ConfigMap& m, const std::string& path, std::string& out) {
  for (const auto& e : m) {
    if (!e.value.is_map()) out += Quote(e.key) + " = " + Scalar(e.value) + "\n";
  }
  for (const auto& e : m) {
    if (const auto* sub = e.value.If<ConfigMap>()) {
      std::string table = path + Quote(e.key);
      out += "\n[" + table + "]\n";
      WriteToml(*sub, table + ".", out);
    }
  }
}

void WriteProperties(const ConfigMap& m, const std::string& prefix, std::string& out) {
  for (const auto& e : m) {
    if (const auto* sub = e.value.If<ConfigMap>()) {
      WriteProperties(*sub, prefix + e.key + ".", out);
    } else {
      out += prefix + e.key + " = " + PropertiesText(e.value) + "\n";
    }
  }
}

void WriteHcl(const ConfigMap& m, const std::string& pad, std::string& out) {
  for (const auto& e : m) {
    if (const auto* sub = e.value.If<ConfigMap>()) {
      out += pad + Quote(e.key) + " {\n";
      WriteHcl(*sub, pad + "  ", out);
      out += pad + "}\n";
    } else {
      out += pad + Quote(e.key) + " = " + Scalar(e.value) + "\n";
    }
  }
}

using Entries = std::vector<std::pair<std::string, ConfigValue>>;

// The file text of dotted entries ("actors.relay.kind") in one format.
std::string Render(Format f, const Entries& entries) {
  ConfigMap tree;
  for (const auto& [k, v] : entries) tree.SetPath(k, v);
  std::string out;
  switch (f) {
    case Format::kJson: WriteJson(tree, out); break;
    case Format::kToml: WriteToml(tree, "", out); break;
    case Format::kYaml: WriteYaml(tree, "", out); break;
    case Format::kProperties: WriteProperties(tree, "", out); break;
    case Format::kHcl: WriteHcl(tree, "", out); break;
  }
  return out;
}

ConfigValue List(std::vector<std::string> texts) {
  ConfigValue::List l;
  for (auto& t : texts) l.emplace_back(std::move(t));
  return ConfigValue(std::move(l));
}

// ---- Flags, logger, store ----

// A flag set whose given flags are a map of texts.
class FakeFlags final : public FlagSource {
 public:
  tools::FlagBinding Define(const FlagDef& def) override {
    defined.push_back(def);
    std::string name(def.name);
    tools::FlagBinding b;
    b.changed = [this, name] { return given.count(name) > 0; };
    b.value = [this, name] { return given.at(name); };
    return b;
  }
  std::map<std::string, std::string> given;
  std::vector<FlagDef> defined;
};

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string StorePath(const COptions& o) {
  auto file = std::dynamic_pointer_cast<FilePersistentStore>(o.PersistentStore);
  return file ? file->path() : "<none>";
}

class COptionsTest : public ::testing::Test {
 protected:
  // A store with the client's flags bound and the environment on, reading
  // `entries` written in `format` (no file when nothing is given).
  ConfigStore& Store(std::optional<Format> format = std::nullopt, const Entries& entries = {}) {
    store_ = std::make_unique<ConfigStore>();
    DefineAndBindFlags(*store_, flags_);
    store_->SetEnvPrefix("TOVUC");
    store_->AutomaticEnv();
    if (format) {
      std::string path = dir_.Write("tovu-client." + Ext(*format), Render(*format, entries));
      store_->SetConfigFile(path);
      base::Error err = store_->ReadInConfig();
      EXPECT_FALSE(err) << err.Message() << "\n" << Render(*format, entries);
    }
    return *store_;
  }

  base::Result<COptions> Read() { return COptionsFromConfig(*store_, api::Account_Type::ACTOR, dir_.path(), log_); }

  ScratchDir dir_;
  FakeFlags flags_;
  std::unique_ptr<ConfigStore> store_;
  std::shared_ptr<testsupport::RecordingLogger> log_ = std::make_shared<testsupport::RecordingLogger>();
};

// ---- Flags ----

TEST_F(COptionsTest, DefinesTheClientFlagsInOrder) {
  Store();
  std::vector<std::string> names;
  for (const FlagDef& d : flags_.defined) names.emplace_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"nats-url", "nats-timeout", "account-id", "account-name",
                                             "tls.private-key", "tls.certificate", "tls.csr", "tls.timeout",
                                             "force-start", "no-reconnect", "sentry.dsn"}));
  EXPECT_EQ(flags_.defined[0].shorthand, "u");
  EXPECT_EQ(flags_.defined[1].kind, FlagKind::kDuration);
  EXPECT_EQ(flags_.defined[7].kind, FlagKind::kFloat);
  EXPECT_EQ(flags_.defined[8].kind, FlagKind::kBool);
  for (size_t i = 1; i < flags_.defined.size(); ++i) EXPECT_EQ(flags_.defined[i].shorthand, "") << i;
  // The keys listed by the store are the bound flags' keys.
  EXPECT_EQ(store_->AllKeys(), names);
}

TEST_F(COptionsTest, OnlyAnAccountNameGivesTheDefaults) {
  ScopedEnv name("TOVUC_ACCOUNT-NAME", "a1");
  Store();
  auto o = Read();
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Name, "a1");
  EXPECT_EQ(o->Type, api::Account_Type::ACTOR);
  EXPECT_EQ(o->ID, record::UUID());
  EXPECT_EQ(o->NatsTimeout, 0ns);
  EXPECT_FALSE(o->ForceStart);
  EXPECT_FALSE(o->NoReconnect);
  EXPECT_TRUE(o->ActorList.empty());
  EXPECT_EQ(o->ConnOptions.url, "nats://localhost:4222");
  EXPECT_EQ(o->ConnOptions.connect_timeout, 4s);
  EXPECT_TRUE(o->ConnOptions.on_async_error);
  EXPECT_EQ(o->ConnOptions.name, "");
  EXPECT_EQ(o->ConnOptions.user, "");
  EXPECT_FALSE(o->ConnOptions.on_disconnected);
  EXPECT_FALSE(o->TLS.PrivKey);
  EXPECT_TRUE(o->TLS.Certificate.empty());
  EXPECT_TRUE(o->TLS.CSR.empty());
  EXPECT_TRUE(o->TLS.RootCAs.empty());
  EXPECT_EQ(o->SentryDSN, "");
  EXPECT_EQ(StorePath(*o), dir_.path() + "/pstore.db");
  EXPECT_TRUE(log_->notices.empty());
}

// ---- Precedence over the five formats ----

class PrecedenceTest : public COptionsTest, public ::testing::WithParamInterface<Format> {};

TEST_P(PrecedenceTest, FlagThenEnvironmentThenFileThenDefault) {
  const Entries file = {{"account-name", "file-acct"}, {"nats-url", "tls://file:4222"},
                        {"tls.timeout", 1.5},          {"nats-timeout", "3s"},
                        {"force-start", true},         {"sentry.dsn", "https://k@file/1"}};
  struct Row {
    const char* name;
    bool with_file;
    std::map<std::string, std::string> env, flags;
    std::string url, account, dsn;
    std::chrono::nanoseconds connect, rpc;
    bool force;
  };
  const Row rows[] = {
      {"defaults", false, {}, {}, "nats://localhost:4222", "", "", 4s, 0ns, false},
      {"file", true, {}, {}, "tls://file:4222", "file-acct", "https://k@file/1", 1500ms, 3s, true},
      {"environment over file",
       true,
       {{"TOVUC_NATS-URL", "tls://env:4222"},
        {"TOVUC_TLS.TIMEOUT", "0.25"},
        {"TOVUC_NATS-TIMEOUT", "2m"},
        {"TOVUC_FORCE-START", "false"},
        {"TOVUC_SENTRY.DSN", "https://k@env/2"}},
       {},
       "tls://env:4222",
       "file-acct",
       "https://k@env/2",
       250ms,
       2min,
       false},
      {"environment without file", false, {{"TOVUC_ACCOUNT-NAME", "env-acct"}}, {}, "nats://localhost:4222",
       "env-acct", "", 4s, 0ns, false},
      {"an empty variable is not set", true, {{"TOVUC_NATS-URL", ""}, {"TOVUC_ACCOUNT-NAME", ""}}, {},
       "tls://file:4222", "file-acct", "https://k@file/1", 1500ms, 3s, true},
      {"flag over environment and file",
       true,
       {{"TOVUC_NATS-URL", "tls://env:4222"}, {"TOVUC_TLS.TIMEOUT", "0.25"}, {"TOVUC_ACCOUNT-NAME", "env-acct"}},
       {{"nats-url", "tls://flag:4222"},
        {"tls.timeout", "7"},
        {"account-name", "flag-acct"},
        {"nats-timeout", "1s"},
        {"force-start", "false"},
        {"sentry.dsn", "https://k@flag/3"}},
       "tls://flag:4222",
       "flag-acct",
       "https://k@flag/3",
       7s,
       1s,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : row.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    flags_.given = row.flags;
    if (row.with_file) {
      Store(GetParam(), file);
    } else {
      Store();
    }
    auto o = Read();
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->ConnOptions.url, row.url);
    EXPECT_EQ(o->Name, row.account);
    EXPECT_EQ(o->SentryDSN, row.dsn);
    EXPECT_EQ(o->ConnOptions.connect_timeout, row.connect);
    EXPECT_EQ(o->NatsTimeout, row.rpc);
    EXPECT_EQ(o->ForceStart, row.force);
  }
}

// ---- Errors over the five formats ----

class ErrorTest : public COptionsTest, public ::testing::WithParamInterface<Format> {};

TEST_P(ErrorTest, EveryReadingErrorHasItsText) {
  const std::string bad_key_pem = "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n";
  struct Row {
    const char* name;
    Entries entries;
    std::string error;  // exact, or a prefix when `prefix_only`
    bool prefix_only = false;
  };
  const Row rows[] = {
      {"account id", {{"account-id", "not-a-uuid"}},
       "invalid UUID: uneven hexadecimal bytes (scanned characters: 4, written bytes: 0, string length: 10)"},
      {"numeric key without name", {{"actors.0.kind", "worker"}}, "Actor 0 is missing a name"},
      {"signed numeric key without name", {{"actors.-12.kind", "worker"}}, "Actor -12 is missing a name"},
      {"name differs from key", {{"actors.relay.name", "Relay"}},
       "Actor name inconsistent. Key is 'relay', name is 'Relay'"},
      {"bad kind", {{"actors.relay.kind", "Boss"}}, "Invalid Actor_Kind: Boss"},
      {"bad status", {{"actors.relay.status", "sleeping"}}, "Invalid Actor_Status: sleeping"},
      {"bad actor id", {{"actors.relay.id", "0123"}},
       "invalid UUID: too few bytes (scanned characters: 4, written bytes: 2, string length: 4)"},
      {"actor entry is a single value", {{"actors.relay", "worker"}}, "Actor relay must be a group of keys"},
      {"account id fails before the actors",
       {{"account-id", "not-a-uuid"}, {"actors.0.kind", "worker"}},
       "invalid UUID: uneven hexadecimal bytes (scanned characters: 4, written bytes: 0, string length: 10)"},
      {"actors fail before the TLS material",
       {{"actors.0.kind", "worker"}, {"tls.csr", "no/such/file"}},
       "Actor 0 is missing a name"},
      {"neither file nor PEM", {{"tls.csr", "no/such/file"}}, "Not a file nor a PEM block: tls.csr"},
      {"wrong block type", {{"tls.certificate", "-----BEGIN CERTIFICATE REQUEST-----"}},
       "Invalid pem block type. Expected CERTIFICATE, got:\ntls.certificate"},
      {"wrong block type of a key prints no value", {{"tls.private-key", "-----BEGIN PRIVATE KEY-----"}},
       "Invalid pem block type. Expected EC PRIVATE KEY, got:\n"},
      {"no PEM block", {{"tls.rootca", "-----BEGIN CERTIFICATE-----"}}, "Could not decode PEM data"},
      {"key that does not parse", {{"tls.private-key", bad_key_pem}}, "Could not parse the EC private key: ",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_->notices.clear();
    Store(GetParam(), row.entries);
    auto o = Read();
    ASSERT_FALSE(o);
    if (row.prefix_only) {
      EXPECT_EQ(o.error().Message().substr(0, row.error.size()), row.error) << o.error().Message();
      EXPECT_EQ(o.error().Message().find("AAAA"), std::string::npos);
    } else {
      EXPECT_EQ(o.error().Message(), row.error);
    }
  }
}

// The same reading errors with the values in the environment. Actors cannot
// come from there: the store never lists environment variables.
TEST_F(COptionsTest, ReadingErrorsFromTheEnvironment) {
  struct Row {
    std::map<std::string, std::string> env;
    std::string error;  // exact, or a prefix when `prefix_only`
    bool prefix_only = false;
  };
  const Row rows[] = {
      {{{"TOVUC_ACCOUNT-ID", "not-a-uuid"}},
       "invalid UUID: uneven hexadecimal bytes (scanned characters: 4, written bytes: 0, string length: 10)"},
      {{{"TOVUC_ACCOUNT-ID", "not-a-uuid"}, {"TOVUC_TLS.CSR", "no/such/file"}},
       "invalid UUID: uneven hexadecimal bytes (scanned characters: 4, written bytes: 0, string length: 10)"},
      {{{"TOVUC_TLS.CSR", "no/such/file"}}, "Not a file nor a PEM block: tls.csr"},
      {{{"TOVUC_TLS.CERTIFICATE", "-----BEGIN CERTIFICATE REQUEST-----"}},
       "Invalid pem block type. Expected CERTIFICATE, got:\ntls.certificate"},
      {{{"TOVUC_TLS.PRIVATE-KEY", "-----BEGIN PRIVATE KEY-----"}},
       "Invalid pem block type. Expected EC PRIVATE KEY, got:\n"},
      {{{"TOVUC_TLS.ROOTCA", "-----BEGIN CERTIFICATE-----"}}, "Could not decode PEM data"},
      {{{"TOVUC_TLS.PRIVATE-KEY", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"}},
       "Could not parse the EC private key: ", true},
      // The key is checked before the request, the request before the certificate.
      {{{"TOVUC_TLS.PRIVATE-KEY", "-----BEGIN PRIVATE KEY-----"}, {"TOVUC_TLS.CSR", "no/such/file"}},
       "Invalid pem block type. Expected EC PRIVATE KEY, got:\n"},
      {{{"TOVUC_TLS.CSR", "no/such/file"}, {"TOVUC_TLS.CERTIFICATE", "no/such/cert"}},
       "Not a file nor a PEM block: tls.csr"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : row.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    Store();
    auto o = Read();
    ASSERT_FALSE(o);
    if (row.prefix_only) {
      EXPECT_TRUE(o.error().Message().starts_with(row.error)) << o.error().Message();
      EXPECT_EQ(o.error().Message().find("AAAA"), std::string::npos);
    } else {
      EXPECT_EQ(o.error().Message(), row.error);
    }
  }

  ScopedEnv actor("TOVUC_ACTORS.0.KIND", "worker");
  Store();
  auto o = Read();
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_TRUE(o->ActorList.empty());
}

// ---- Actors over the five formats ----

class ActorsTest : public COptionsTest, public ::testing::WithParamInterface<Format> {};

TEST_P(ActorsTest, ReadsActorsWithTheirRules) {
  const bool typed = GetParam() != Format::kProperties;  // properties give texts only
  struct Row {
    const char* name;
    Entries entries;
    std::string actor_name;
    api::Actor_Kind kind;
    api::Actor_Status status;
    std::vector<std::string> roles;
    std::string service_type;
  };
  const Row rows[] = {
      {"key names the actor", {{"actors.relay.kind", "worker"}}, "relay", api::Actor_Kind::WORKER,
       api::Actor_Status::PENDING, {}, ""},
      {"name equal to the key", {{"actors.relay.name", "relay"}, {"actors.relay.kind", "WORKER"}}, "relay",
       api::Actor_Kind::WORKER, api::Actor_Status::PENDING, {}, ""},
      {"numeric key takes the name", {{"actors.0.name", "Relay"}, {"actors.0.kind", "Emitter"}}, "Relay",
       api::Actor_Kind::EMITTER, api::Actor_Status::PENDING, {}, ""},
      {"a key in capitals comes lower-cased", {{"actors.Counter.kind", "eMiTtEr"}}, "counter",
       api::Actor_Kind::EMITTER, api::Actor_Status::PENDING, {}, ""},
      {"status in any letter case", {{"actors.a.status", "eNaBlEd"}}, "a",
       api::Actor_Kind::CONSUMER, api::Actor_Status::ENABLED, {}, ""},
      {"only a service type", {{"actors.printer.service.type", "demo.print-to-console"}}, "printer",
       api::Actor_Kind::CONSUMER, api::Actor_Status::PENDING, {}, "demo.print-to-console"},
      {"roles as one text", {{"actors.r.roles", "a  b\tc"}}, "r", api::Actor_Kind::CONSUMER,
       api::Actor_Status::PENDING, {"a", "b", "c"}, ""},
      {"roles as a list", {{"actors.r.roles", List({"x", "y z"})}}, "r", api::Actor_Kind::CONSUMER,
       api::Actor_Status::PENDING, typed ? std::vector<std::string>{"x", "y z"}
                                          : std::vector<std::string>{"x", "y", "z"},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Store(GetParam(), row.entries);
    auto o = Read();
    ASSERT_TRUE(o) << o.error().Message();
    ASSERT_GE(o->ActorList.size(), 1u);
    const ActorOptions& a = o->ActorList[0];
    EXPECT_EQ(a.Actor.Name, row.actor_name);
    EXPECT_EQ(a.Actor.Kind, row.kind);
    EXPECT_EQ(a.Actor.Status, row.status);
    EXPECT_EQ(a.Actor.Roles, row.roles);
    EXPECT_EQ(a.Actor.ID, record::UUID());
    EXPECT_EQ(a.Actor.AccountID, record::UUID());
    EXPECT_FALSE(a.Actor.Online);
    EXPECT_TRUE(a.Actor.Config.empty());
    EXPECT_EQ(a.Service.Type, row.service_type);
  }
}

TEST_P(ActorsTest, OneActorPerKeyGroupWithItsServiceSettings) {
  const bool typed = GetParam() != Format::kProperties;
  ConfigMap nested;
  nested.Set("depth", 2);
  Store(GetParam(), {{"account-name", "a1"},
                     {"actors.relay.id", "0FC1E1C4-6E1C-4B43-9C8F-2D8F3F0B1A77"},
                     {"actors.relay.kind", "worker"},
                     {"actors.relay.roles", "in out"},
                     {"actors.relay.service.type", "demo.relay"},
                     {"actors.relay.service.settings.interval", 5},
                     {"actors.relay.service.settings.message", "hello"},
                     {"actors.relay.service.settings.verbose", true},
                     {"actors.relay.service.settings.tags", List({"t1", "t2"})},
                     {"actors.relay.service.settings.More.Depth", 2},
                     {"actors.counter.kind", "emitter"}});
  auto o = Read();
  ASSERT_TRUE(o) << o.error().Message();
  ASSERT_EQ(o->ActorList.size(), 2u);
  std::map<std::string, const ActorOptions*> by_name;
  for (const auto& a : o->ActorList) by_name[a.Actor.Name] = &a;
  ASSERT_EQ(by_name.count("relay"), 1u);
  ASSERT_EQ(by_name.count("counter"), 1u);
  std::multiset<std::string> notices(log_->notices.begin(), log_->notices.end());
  EXPECT_EQ(notices, (std::multiset<std::string>{"Loading actor relay options", "Loading actor counter options"}));

  const ActorOptions& relay = *by_name["relay"];
  EXPECT_EQ(relay.Actor.ID.String(), "0fc1e1c4-6e1c-4b43-9c8f-2d8f3f0b1a77");
  EXPECT_EQ(relay.Actor.Kind, api::Actor_Kind::WORKER);
  EXPECT_EQ(relay.Actor.Roles, (std::vector<std::string>{"in", "out"}));
  EXPECT_EQ(relay.Service.Type, "demo.relay");
  const ServiceOptions& s = relay.Service;
  EXPECT_EQ(s.GetStringSetting("message"), "hello");
  EXPECT_EQ(s.GetStringSetting("absent"), "");
  EXPECT_EQ(s.GetIntSettingD("absent", 9), 9);
  if (typed) {
    EXPECT_EQ(s.GetIntSettingD("interval", 1), 5);
    EXPECT_EQ(s.GetBoolSettingD("verbose", false), true);
    EXPECT_EQ(s.GetStringSliceSetting("tags"), (std::vector<std::string>{"t1", "t2"}));
    const ConfigValue* more = s.Settings.Find("more");
    ASSERT_NE(more, nullptr);
    ASSERT_TRUE(more->is_map());
    EXPECT_EQ(more->If<ConfigMap>()->begin()->key, "depth");  // keys come lower-cased
    EXPECT_EQ(*more->Find("depth"), ConfigValue(2));
  } else {
    // A properties file holds texts only.
    EXPECT_EQ(*s.Settings.Find("interval"), ConfigValue("5"));
    auto interval = s.GetIntSettingD("interval", 1);
    ASSERT_FALSE(interval);
    EXPECT_EQ(interval.error().Message(), "Invalid configuration value '5'. Expected an integer");
  }
  EXPECT_EQ(by_name["counter"]->Actor.Kind, api::Actor_Kind::EMITTER);
  EXPECT_TRUE(by_name["counter"]->Service.Settings.empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, PrecedenceTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return Ext(info.param); });
INSTANTIATE_TEST_SUITE_P(Formats, ErrorTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return Ext(info.param); });
INSTANTIATE_TEST_SUITE_P(Formats, ActorsTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return Ext(info.param); });

// ---- Durations and numbers ----

TEST_F(COptionsTest, DurationAndSecondsReading) {
  struct Row {
    const char* nats_timeout;
    const char* tls_timeout;
    std::chrono::nanoseconds rpc, connect;
  };
  const Row rows[] = {
      {"10s", "0.5", 10s, 500ms},
      {"10", "2.0000000009", 10ns, 2s},
      {"ten", "abc", 0ns, 0ns},  // unreadable: the RPC and connect defaults stay in force
      {"1m30s", "1", 90s, 1s},
      {"500ms", "86400", 500ms, 86400s},
      {"1.5h", "0", 90min, 0ns},
      {"2h45m", "1", 165min, 1s},
      {"7\xC2\xB5s", "0.000000001", 7us, 1ns},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.nats_timeout) + " / " + row.tls_timeout);
    ScopedEnv a("TOVUC_NATS-TIMEOUT", row.nats_timeout);
    ScopedEnv b("TOVUC_TLS.TIMEOUT", row.tls_timeout);
    Store();
    auto o = Read();
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->NatsTimeout, row.rpc);
    EXPECT_EQ(o->ConnOptions.connect_timeout, row.connect);
  }
}

TEST_F(COptionsTest, TLSTimeoutThatIsNotFiniteNegativeOrHugeIsRefused) {
  for (const char* value : {"-1.5", "-0.000001", "86400.5", "1e300", "-1e300", "NaN", "inf", "-Inf"}) {
    SCOPED_TRACE(value);
    ScopedEnv b("TOVUC_TLS.TIMEOUT", value);
    Store();
    auto o = Read();
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(),
              std::string("Invalid tls.timeout '") + value + "': expected a number of seconds from 0 to 86400");
  }
}

TEST_F(COptionsTest, NumbersFromTheFileKeepTheirMeaning) {
  // A plain number of nats-timeout counts nanoseconds; an integer tls.timeout is seconds.
  Store(Format::kYaml, {{"nats-timeout", 10}, {"tls.timeout", 3}});
  auto o = Read();
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->NatsTimeout, 10ns);
  EXPECT_EQ(o->ConnOptions.connect_timeout, 3s);
}

// ---- Persistent store path ----

TEST_F(COptionsTest, PersistentStorePath) {
  struct Row {
    std::optional<std::string> persistent_store;
    std::string config_dir;
    std::string path;
  };
  const std::string cwd = Cwd();
  const Row rows[] = {
      {std::nullopt, "/etc/app", "/etc/app/pstore.db"},
      {"/var/lib/tovu/", "/etc/app", "/var/lib/tovu/pstore.db"},
      {"/var//lib/./x/../tovu", "/etc/app", "/var/lib/tovu/pstore.db"},
      {"state", "/etc/app", cwd + "/state/pstore.db"},
      {std::nullopt, "", cwd + "/pstore.db"},
      {std::nullopt, ".", cwd + "/pstore.db"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    ScopedEnv env("TOVUC_PERSISTENT-STORE", row.persistent_store);
    Store();
    auto o = COptionsFromConfig(*store_, api::Account_Type::ACTOR, row.config_dir, log_);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(StorePath(*o), row.path);
  }
}

TEST_F(COptionsTest, AccountIDAndTypeAreTaken) {
  ScopedEnv id("TOVUC_ACCOUNT-ID", "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  Store();
  auto o = COptionsFromConfig(*store_, api::Account_Type::GATEWAY, dir_.path(), log_);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->ID.String(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(o->Type, api::Account_Type::GATEWAY);
}

// ---- Asynchronous errors ----

TEST_F(COptionsTest, AsynchronousErrorsAreLoggedOnTheGivenLogger) {
  Store();
  auto o = Read();
  ASSERT_TRUE(o) << o.error().Message();
  auto handler = o->ConnOptions.on_async_error;
  o.value() = COptions();  // the handler keeps the logger by itself
  handler(7, "tovu.default.actoragent.x.>", base::Error::New("nats: slow consumer, messages dropped"));
  handler(7, "", base::Error::New("nats: permissions violation 100%"));
  EXPECT_EQ(log_->errors, (std::vector<std::string>{
                              "Error on sub tovu.default.actoragent.x.>: nats: slow consumer, messages dropped",
                              "Error nats: permissions violation 100%"}));
}

// ---- TLS material ----

TEST_F(COptionsTest, TLSMaterialFromTheConfigurationAndFromFiles) {
  auto material = testsupport::EcMaterial::Make();
  ASSERT_TRUE(material) << material.error().Message();
  const auto& m = **material;
  // The key as PEM text in the file, the certificate through a "-file" key,
  // the root CA as a path in the environment.
  ScopedEnv rootca("TOVUC_TLS.ROOTCA", m.ca_file);
  Store(Format::kYaml, {{"account-name", "a1"},
                        {"tls.private-key", m.key_pem},
                        {"tls.certificate-file", m.cert_file}});
  auto saver = LoadTLSOptionFiles(*store_, store_->ConfigFileUsed(), *log_);
  ASSERT_TRUE(saver) << saver.error().Message();
  ASSERT_TRUE(*saver);
  EXPECT_EQ(store_->GetString("tls.certificate"), m.cert_pem);

  auto o = Read();
  ASSERT_TRUE(o) << o.error().Message();
  ASSERT_TRUE(o->TLS.PrivKey);
  auto key_pem = tools::PKeyToPEM(o->TLS.PrivKey);
  ASSERT_TRUE(key_pem);
  EXPECT_EQ(*key_pem, m.key_pem);
  EXPECT_FALSE(o->TLS.PubKey);
  EXPECT_EQ(o->TLS.Certificate.str(), tools::DecodePEM(m.cert_pem)->der.str());
  EXPECT_TRUE(o->TLS.CSR.empty());
  ASSERT_EQ(o->TLS.RootCAs.size(), 1u);
  EXPECT_EQ(o->TLS.RootCAs[0].str(), tools::DecodePEM(m.ca_pem)->der.str());
  EXPECT_FALSE(o->TLS.TLSSaver);  // the caller sets it
  EXPECT_EQ(log_->debugs, (std::vector<std::string>{"Loading pkey", "Loading certificate", "Loading RootCA"}));
}

TEST_F(COptionsTest, TLSFlagGivenAsAPathIsRead) {
  auto material = testsupport::EcMaterial::Make();
  ASSERT_TRUE(material) << material.error().Message();
  flags_.given = {{"tls.csr", (*material)->csr_file}};
  Store(Format::kJson, {{"account-name", "a1"}, {"tls.csr", "no/such/file"}});
  auto o = Read();
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->TLS.CSR.str(), tools::DecodePEM((*material)->csr_pem)->der.str());
}

// ---- Settings getters ----

TEST(ServiceOptionsTest, SettingsOfTheWrongKindNameTheValue) {
  ServiceOptions s;
  s.Settings.Set("text5", "5");
  s.Settings.Set("int5", 5);
  s.Settings.Set("float5", 5.0);
  s.Settings.Set("flag", true);
  s.Settings.Set("empty", ConfigValue::List());
  s.Settings.Set("mixed", ConfigValue::List{ConfigValue("a"), ConfigValue(1)});
  s.Settings.Set("texts", ConfigValue::List{ConfigValue("a"), ConfigValue("b")});
  s.Settings.Set("nothing", nullptr);

  auto msg = [](const auto& r) { return r ? std::string("<ok>") : r.error().Message(); };
  EXPECT_EQ(msg(s.GetIntSettingD("text5", 1)), "Invalid configuration value '5'. Expected an integer");
  EXPECT_EQ(msg(s.GetIntSettingD("float5", 1)), "Invalid configuration value '5'. Expected an integer");
  EXPECT_EQ(msg(s.GetBoolSettingD("text5", false)), "Invalid configuration value '5'. Expected a boolean");
  EXPECT_EQ(msg(s.GetStringSetting("int5")), "Invalid configuration value: 5");
  EXPECT_EQ(msg(s.GetStringSetting("texts")), "Invalid configuration value: [\"a\", \"b\"]");
  EXPECT_EQ(msg(s.GetStringSliceSetting("text5")),
            "Invalid configuration value 'text(\"5\")'. Expected an array of strings");
  EXPECT_EQ(msg(s.GetStringSliceSetting("mixed")), "Invalid configuration entry 'int(1)'. Expected a string");

  EXPECT_EQ(s.GetIntSettingD("int5", 1), 5);
  EXPECT_EQ(s.GetIntSettingD("nothing", 3), 3);  // null counts as absent
  EXPECT_EQ(s.GetBoolSettingD("flag", false), true);
  EXPECT_EQ(s.GetBoolSettingD("absent", true), true);
  EXPECT_EQ(s.GetStringSliceSetting("empty"), std::vector<std::string>{});
  EXPECT_EQ(s.GetStringSliceSetting("absent"), std::vector<std::string>{});
  EXPECT_EQ(s.GetStringSliceSetting("texts"), (std::vector<std::string>{"a", "b"}));
}

TEST(ActorKeyTest, DecimalIntegerKeys) {
  for (const char* k : {"0", "42", "-7", "+7", "9223372036854775807", "-9223372036854775808"}) {
    EXPECT_TRUE(IsDecimalInteger(k)) << k;
  }
  for (const char* k : {"", "+", "-", "1a", "0x10", " 1", "1.0", "9223372036854775808", "--1", "+-1"}) {
    EXPECT_FALSE(IsDecimalInteger(k)) << k;
  }
}

TEST(ActorKeyTest, BigNumberKeyIsAName) {
  // Beyond 64 bits the key is no number: it names the actor.
  ConfigStore store;
  store.Set("actors.99999999999999999999.kind", "worker");
  auto log = std::make_shared<testsupport::RecordingLogger>();
  auto o = COptionsFromConfig(store, api::Account_Type::ACTOR, "/tmp", log);
  ASSERT_TRUE(o) << o.error().Message();
  ASSERT_EQ(o->ActorList.size(), 1u);
  EXPECT_EQ(o->ActorList[0].Actor.Name, "99999999999999999999");
}

}  // namespace
}  // namespace tovu
