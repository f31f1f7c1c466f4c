// `emit`'s input: the bytes are what arrives on standard input. The first
// JSON value is read from a stream and from a regular file; both give the
// same text, which is the input's start after white space; the envelope is
// then read from it (and through LoadEnvelope), and an envelope that reads
// has one event type per event.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fcntl.h>

#include "cmd/emit_input.h"

namespace {

const std::string& InputPath() {
  static const std::string path = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "tovu-emit-fuzz-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    static std::string removed = templ;
    std::atexit([] { std::filesystem::remove_all(removed); });
    return templ + "/input.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovu;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::istringstream stream{std::string(text)};
  const std::string value = cmd::ReadFirstJSONValue(stream);
  const size_t start = std::min(text.find_first_not_of(" \t\r\n"), text.size());
  if (text.substr(start, value.size()) != value) std::abort();

  {
    std::ofstream out(InputPath(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) std::abort();
  }
  const int fd = ::open(InputPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  const std::string from_fd = cmd::ReadFirstJSONValue(fd);
  ::close(fd);
  if (from_fd != value) std::abort();

  auto env = cmd::EnvelopeFromJSON(value);
  std::istringstream again{std::string(text)};
  auto loaded = cmd::LoadEnvelope("-", again);
  if (static_cast<bool>(env) != static_cast<bool>(loaded)) std::abort();
  if (!env) return 0;
  if (cmd::EventTypes(*env).size() != env->Events.size()) std::abort();
  auto a = env->Marshal();
  auto b = loaded->Marshal();
  if (static_cast<bool>(a) != static_cast<bool>(b) || (a && *a != *b)) std::abort();
  return 0;
}
