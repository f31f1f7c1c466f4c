// Duration texts. The first byte splits the rest into two texts a and b.
// Properties: a text without a sign reads negated after a '-' (and the same
// after a '+'); two unsigned texts (neither the lone "0") that read give,
// joined, their sum, or an error when the sum does not fit; a text that
// reads is the configuration store's duration of that text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "tools/config_store.h"
#include "tools/duration.h"

namespace {

using namespace tovu;
using std::chrono::nanoseconds;

bool Unsigned(std::string_view t) { return !t.empty() && t[0] != '-' && t[0] != '+'; }

void Signs(std::string_view t) {
  if (!Unsigned(t)) return;
  auto plain = tools::ParseDuration(t);
  auto neg = tools::ParseDuration("-" + std::string(t));
  auto pos = tools::ParseDuration("+" + std::string(t));
  if (static_cast<bool>(plain) != static_cast<bool>(pos) || (plain && *plain != *pos)) std::abort();
  // "-" reaches one step further: the most negative value has no positive.
  if (plain && (!neg || *neg != -*plain)) std::abort();
  if (neg && !plain && *neg != nanoseconds(std::numeric_limits<int64_t>::min())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = std::min<size_t>(data[0], rest.size());
  const std::string_view a = rest.substr(0, cut), b = rest.substr(cut);

  (void)tools::ParseDuration(rest);
  Signs(a);
  Signs(b);

  auto da = tools::ParseDuration(a);
  auto db = tools::ParseDuration(b);
  if (da && db && Unsigned(a) && Unsigned(b) && a != "0" && b != "0") {
    auto joined = tools::ParseDuration(std::string(a) + std::string(b));
    const int64_t x = da->count(), y = db->count();
    if (x <= std::numeric_limits<int64_t>::max() - y) {
      if (!joined || joined->count() != x + y) std::abort();
    } else if (joined) {
      std::abort();
    }
  }

  // A text that reads as a duration is the store's duration of that text.
  tools::ConfigStore store;
  store.Set("d", tools::ConfigValue(rest));
  const nanoseconds got = store.GetDuration("d");
  if (auto whole = tools::ParseDuration(rest); whole && got != *whole) std::abort();
  return 0;
}
