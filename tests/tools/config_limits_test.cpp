// Configuration files shaped to crash or exhaust the reader: keys of very
// many dotted parts in every format, and maps of many keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/config_readers.h"
#include "tools/config_store.h"
#include "tools/config_test_util.h"

namespace tovu::tools {
namespace {

using testing_util::ScratchDir;

std::string Parts(int n) {
  std::string key;
  key.reserve(static_cast<size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    if (i) key += '.';
    key += 'p';
  }
  return key;
}

base::Error ReadFile(const ScratchDir& dir, const std::string& name, const std::string& text, ConfigStore& store) {
  store.SetConfigFile(dir.Write(name, text));
  return store.ReadInConfig();
}

struct DeepCase {
  std::string name;  // file name, its extension the format
  std::string text;
  std::string want;  // the error after the file name: "<line>:<column>: ..."
};

const std::string kTooDeep = ": key nested deeper than 200 levels";

// Keys of 20,000 parts (and a few of just past the bound) on the second line
// of a file, in every format, quoted and bare.
std::vector<DeepCase> DeepKeyCases() {
  const std::string deep = Parts(20000);
  const std::string past = Parts(kMaxConfigDepth + 1);
  return {
      {"c.json", "{\"a\": 1,\n  \"" + deep + "\": 1}", "2:3" + kTooDeep},
      {"past.json", "{\"a\": 1,\n\"" + past + "\": {}}", "2:1" + kTooDeep},
      // 150 parts above, 60 below: the inner key passes the bound.
      {"nested.json", "{\"" + Parts(150) + "\":\n {\"x\": 1, \"" + Parts(60) + "\": 2}}", "2:11" + kTooDeep},
      {"c.toml", "a = 1\n" + deep + " = 1\n", "2:1" + kTooDeep},
      {"quoted.toml", "a = 1\n\"" + deep + "\" = 1\n", "2:1" + kTooDeep},
      {"table.toml", "a = 1\n[" + deep + "]\n", "2:2" + kTooDeep},
      // YAML takes a key without an indicator up to 1024 characters only.
      {"c.yaml", "a: 1\n" + deep + ": 1\n", "2:40000: illegal map value"},
      {"past.yaml", "a: 1\n" + past + ": 1\n", "2:1" + kTooDeep},
      {"quoted.yaml", "a: 1\n\"" + deep + "\": x\n", "2:40002: illegal map value"},
      {"explicit.yaml", "a: 1\n? " + deep + "\n: x\n", "2:3" + kTooDeep},
      {"c.properties", "a=1\n" + deep + "=1\n", "2:1" + kTooDeep},
      {"c.props", "a=1\n  " + past + " = 1\n", "2:3" + kTooDeep},
      {"c.hcl", "a = 1\n" + deep + " = 1\n", "2:1" + kTooDeep},
      {"quoted.hcl", "a = 1\n\"" + deep + "\" = 1\n", "2:1" + kTooDeep},
      {"label.hcl", "a = 1\nactors \"" + deep + "\" {\n}\n", "2:8" + kTooDeep},
  };
}

TEST(ConfigKeyDepth, KeysPastTheBoundAreErrorsWithTheirPlaceInEveryFormat) {
  ScratchDir dir;
  for (const DeepCase& c : DeepKeyCases()) {
    SCOPED_TRACE(c.name);
    ConfigStore store;
    base::Error err = ReadFile(dir, c.name, c.text, store);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), dir.path() + "/" + c.name + ":" + c.want);
    EXPECT_TRUE(store.AllKeys().empty());
  }
}

TEST(ConfigKeyDepth, KeysUpToTheBoundAreRead) {
  ScratchDir dir;
  const std::string key = Parts(kMaxConfigDepth);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"c.json", "{\"" + key + "\": \"v\"}"},
      {"c.toml", key + " = \"v\"\n"},
      {"c.yaml", key + ": v\n"},
      {"c.properties", key + "=v\n"},
      {"c.hcl", key + " = \"v\"\n"},
      // 100 parts, then a map holding a key of 100 parts.
      {"split.json", "{\"" + Parts(100) + "\": {\"" + Parts(100) + "\": \"v\"}}"},
  };
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    ConfigStore store;
    ASSERT_FALSE(ReadFile(dir, name, text, store));
    EXPECT_EQ(store.GetString(key), "v");
    EXPECT_EQ(store.AllKeys(), std::vector<std::string>{key});
  }
}

TEST(ConfigKeyDepth, NestingAndDottedPartsCountTogether) {
  // Nesting of maps and lists counts like key parts; each reader names the
  // place of what passes the bound.
  std::string json = "{\"" + Parts(190) + "\": ";
  for (int i = 0; i < 20; ++i) json += "[";
  json += "1";
  for (int i = 0; i < 20; ++i) json += "]";
  json += "}";
  auto j = ReadJsonConfig(json, "f.json");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(), "f.json:1:" + std::to_string(3 + Parts(190).size() + 3 + 11) +
                                     ": values nested deeper than 200 levels");

  std::string yaml = Parts(195) + ":\n";
  std::string indent = "  ";
  for (int i = 0; i < 10; ++i, indent += "  ") yaml += indent + "k" + std::to_string(i) + ":\n";
  yaml += indent + "leaf: 1\n";
  auto y = ReadYamlConfig(yaml, "f.yaml");
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().Message(), "f.yaml:7:13: key nested deeper than 200 levels");
}

TEST(ConfigKeyDepth, TomlTextsAndCommentsHoldingDotsAreNotKeys) {
  const std::string dots = Parts(5000);
  const std::string text = "# " + dots + "\n" + "a = \"" + dots + "\"\n" + "b = '" + dots + "'\n" + "c = \"\"\"\n" + dots +
                           "\n\"\"\"\n" + "d = 1.5\n";
  auto v = ReadTomlConfig(text, "f.toml");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Find("a")->String(), "\"" + dots + "\"");
  EXPECT_EQ(v->Find("d")->String(), "1.5");
}

TEST(ConfigWidth, ManyKeysAtOneLevelAreAllReadInFileOrder) {
  ScratchDir dir;
  const int n = 3000;
  std::string json = "{", toml, yaml, props, hcl;
  for (int i = 0; i < n; ++i) {
    const std::string k = "Key" + std::to_string(i);
    json += (i ? ",\"" : "\"") + k + "\":" + std::to_string(i);
    toml += k + " = " + std::to_string(i) + "\n";
    yaml += k + ": " + std::to_string(i) + "\n";
    props += k + "=" + std::to_string(i) + "\n";
    hcl += k + " = " + std::to_string(i) + "\n";
  }
  json += ",\"KEY7\": -7}";  // the same key in other letters replaces the value in place
  toml += "\"KEY7\" = -7\n";
  yaml += "KEY7: -7\n";
  props += "KEY7=-7\n";
  hcl += "KEY7 = -7\n";
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"c.json", json}, {"c.toml", toml}, {"c.yaml", yaml}, {"c.properties", props}, {"c.hcl", hcl}}) {
    SCOPED_TRACE(name);
    ConfigStore store;
    ASSERT_FALSE(ReadFile(dir, name, text, store));
    auto keys = store.AllKeys();
    ASSERT_EQ(keys.size(), static_cast<size_t>(n));
    EXPECT_EQ(keys[0], "key0");
    EXPECT_EQ(keys[n - 1], "key" + std::to_string(n - 1));
    EXPECT_EQ(store.GetInt("key2999"), 2999);
    EXPECT_EQ(store.GetString("key7"), "-7");
  }
}

TEST(ConfigMapIndex, LookupsIgnoreCaseAndCopiesKeepTheirOwnIndex) {
  ConfigMap m;
  for (int i = 0; i < 40; ++i) m.Set("Name" + std::to_string(i), i);
  EXPECT_EQ(*m.Find("NAME39")->If<int64_t>(), 39);
  EXPECT_EQ(m.Find("name40"), nullptr);
  ConfigMap copy = m;
  copy.Set("name0", "replaced");
  copy.Set("extra", 1);
  EXPECT_EQ(*m.Find("name0")->If<int64_t>(), 0);
  EXPECT_EQ(m.Find("extra"), nullptr);
  EXPECT_EQ(copy.begin()->key, "Name0");  // a replaced entry keeps its place and spelling
  EXPECT_EQ(*copy.Find("NAME0")->If<std::string>(), "replaced");
  EXPECT_EQ(*copy.Find("EXTRA")->If<int64_t>(), 1);
  ConfigMap moved = std::move(copy);
  EXPECT_EQ(moved.size(), 41u);
  EXPECT_EQ(*moved.Find("name20")->If<int64_t>(), 20);
  auto entries = moved.TakeEntries();
  EXPECT_EQ(entries.size(), 41u);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.Find("name20"), nullptr);
  moved.Set("again", 2);
  EXPECT_EQ(*moved.Find("AGAIN")->If<int64_t>(), 2);
}

TEST(ConfigMapIndex, MergeOfDeepMapsKeepsOrderAndMergesGroups) {
  ConfigMap a;
  a.SetPath("g.x", 1);
  a.SetPath("g.sub.k", "old");
  a.SetPath("h", 2);
  ConfigMap b;
  b.SetPath("g.sub.k", "new");
  b.SetPath("g.sub.j", "added");
  b.SetPath("g.y", 3);
  a.Merge("g", b.Find("g") ? *b.Find("g") : ConfigValue());
  EXPECT_EQ(ConfigValue(a).String(), R"({"g": {"x": 1, "sub": {"k": "new", "j": "added"}, "y": 3}, "h": 2})");
}

}  // namespace
}  // namespace tovu::tools
