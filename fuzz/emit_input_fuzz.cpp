// `emit`'s input: the bytes are what arrives on standard input. The first
// JSON value is read from a stream and from a regular file; both give the
// same text, which is the input's start after white space; the envelope is
// then read from it (and through LoadEnvelope), and an envelope that reads
// has one event type per event.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "cmd/emit_input.h"
#include "fuzz/work_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovu;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::istringstream stream{std::string(text)};
  const std::string value = cmd::ReadFirstJSONValue(stream);
  const size_t start = std::min(text.find_first_not_of(" \t\r\n"), text.size());
  if (text.substr(start, value.size()) != value) std::abort();

  const std::string path = fuzz::WorkDir("emit-fuzz") + "/input.json";
  fuzz::WriteInput(path, text);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
