// The configuration file as a file. The first byte picks the extension (any
// of the store's) and how the file is reached; the rest is its content:
//   0: the configured path;            1: a symbolic link to the file;
//   2: the search by name: the first directory holds a directory of the
//      searched name, the second the file and, under an extension tried
//      later, a file that must not be read;
//   3: the content followed by more than 64 KiB of line feeds;
//   4: a directory at the configured path;  5: a missing file;
//   6: a path under a regular file.
// A file that is reached gives the store the values of the same content read
// at the configured path (the reference), and the file the search found is
// the one used; the reference store takes nothing the reader refuses. The
// unreachable forms fail, the missing ones with "file not found".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/work_dir.h"
#include "tools/config_readers.h"
#include "tools/config_store.h"

namespace {

using namespace tovu::tools;
namespace fs = std::filesystem;

// The same values under the same keys.
bool SameValues(const ConfigStore& a, const ConfigStore& b) {
  const auto keys = a.AllKeys();
  if (keys != b.AllKeys()) return false;
  for (const std::string& k : keys) {
    if (!(a.Get(k) == b.Get(k))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string ext(kConfigFileExtensions[data[0] % kConfigFileExtensions.size()]);
  const unsigned how = (data[0] >> 3) % 7;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (how == 3) text.append(size_t{64} * 1024 + 1, '\n');

  const std::string root = tovu::fuzz::WorkDir("config-file-fuzz");
  fs::remove_all(root + "/case");
  fs::create_directories(root + "/case/one");
  fs::create_directories(root + "/case/two");
  const std::string base = root + "/case/";

  const std::string ref_path = base + "ref." + ext;
  tovu::fuzz::WriteInput(ref_path, text);
  ConfigStore ref;
  ref.SetConfigFile(ref_path);
  const tovu::base::Error ref_err = ref.ReadInConfig();
  if (!ref_err && !ReadConfigText(text, ext, ref_path)) std::abort();

  ConfigStore store;
  std::string used;
  switch (how) {
    case 1:
      used = base + "link." + ext;
      fs::create_symlink(ref_path, used);
      store.SetConfigFile(used);
      break;
    case 2: {
      // The extensions before this one stand as directories in the first
      // directory; the next one, with other content, beside the file.
      for (std::string_view e : kConfigFileExtensions) {
        if (e == ext) break;
        fs::create_directories(base + "one/app." + std::string(e));
      }
      used = base + "two/app." + ext;
      tovu::fuzz::WriteInput(used, text);
      bool after = false;
      for (std::string_view e : kConfigFileExtensions) {
        if (after) {
          tovu::fuzz::WriteInput(base + "two/app." + std::string(e), "{ not read");
          break;
        }
        after = e == ext;
      }
      store.SetConfigName("app");
      store.AddConfigPath(base + "one");
      store.AddConfigPath(base + "two");
      break;
    }
    case 4:
      used = base + "dir." + ext;
      fs::create_directories(used);
      store.SetConfigFile(used);
      break;
    case 5:
      used = base + "missing." + ext;
      store.SetConfigFile(used);
      break;
    case 6:
      used = ref_path + "/under." + ext;
      store.SetConfigFile(used);
      break;
    default:
      used = ref_path;
      store.SetConfigFile(used);
      break;
  }
  const tovu::base::Error err = store.ReadInConfig();
  if (how == 4) {
    if (!err) std::abort();
    return 0;
  }
  if (how == 5 || how == 6) {
    if (err != ErrConfigFileNotFound) std::abort();
    return 0;
  }
  if (store.ConfigFileUsed() != used) std::abort();
  if (static_cast<bool>(err) != static_cast<bool>(ref_err)) std::abort();
  if (!err && !SameValues(store, ref)) std::abort();
  return 0;
}
