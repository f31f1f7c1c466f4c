// The configuration readers and ReadInConfig. The first byte picks the
// format (json, toml, yaml, properties, hcl); the rest is the file. The text
// is read directly and as the store's configuration file (written to a
// private directory), and the store's keys are then read back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/work_dir.h"
#include "tools/config_readers.h"
#include "tools/config_store.h"

namespace {

constexpr std::array<std::string_view, 5> kFormats = {"json", "toml", "yaml", "properties", "hcl"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovu::tools;
  if (size < 1) return 0;
  std::string_view format = kFormats[data[0] % kFormats.size()];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto direct = ReadConfigText(text, format, "fuzz");
  if (direct && !direct->is_map()) std::abort();

  const std::string path = tovu::fuzz::WorkDir("config-fuzz") + "/config." + std::string(format);
  tovu::fuzz::WriteInput(path, text);
  ConfigStore store;
  store.SetConfigFile(path);
  // The store may refuse what the reader took (a dotted key too deep), never
  // the other way round.
  if (store.ReadInConfig()) return 0;
  if (!direct) std::abort();
  size_t reads = 0;
  for (const std::string& key : store.AllKeys()) {
    if (++reads > 64) break;
    (void)store.Get(key);
    (void)store.GetString(key);
    (void)store.GetDuration(key);
    (void)store.GetStringSlice(key);
  }
  (void)store.GetStringMap("tls");
  return 0;
}
