// The journal reader: the input is a journal file. Get of a key named by
// the input must agree with a plain reading of the lines; a Put after it
// (which cuts a torn last line) must read back, and the lines before stay.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/persistent_store.h"
#include "fuzz/work_dir.h"

namespace {

// What the journal says of `key`, read line by line.
std::string Expected(std::string_view text, std::string_view key) {
  std::string value;
  while (true) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.size() > 4 + key.size() && line.substr(0, 4) == "put:" && line.substr(4, key.size()) == key &&
        line[4 + key.size()] == ':') {
      value = std::string(line.substr(5 + key.size()));
    } else if (line.size() == 4 + key.size() && line.substr(0, 4) == "del:" && line.substr(4) == key) {
      value.clear();
    }
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovu;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 4 * kMaxJournalLine) return 0;
  const std::string path = fuzz::WorkDir("journal-fuzz") + "/pstore.db";
  fuzz::WriteInput(path, text);
  // The key of the first line that names one, else "k".
  std::string key = "k";
  if (text.size() > 4) {
    std::string_view first = text.substr(4, text.find_first_of(":\r\n", 4) - 4);
    if (!first.empty() && first.size() < 64) key = std::string(first);
  }
  auto store = NewFilePersistentStore(path);
  if (!store) std::abort();
  auto got = (*store)->Get(key);
  if (!got) return 0;  // a line too long
  if (*got != Expected(text, key)) std::abort();
  if ((*store)->Put(key, "fuzz-value")) std::abort();
  auto after = (*store)->Get(key);
  if (!after || *after != "fuzz-value") std::abort();
  if ((*store)->Del(key)) std::abort();
  auto gone = (*store)->Get(key);
  if (!gone || !gone->empty()) std::abort();
  return 0;
}
