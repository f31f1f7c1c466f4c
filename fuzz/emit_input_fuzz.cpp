// `emit`'s input: the bytes are what arrives on standard input. The first
// JSON value is read from a regular file and from a pipe; both give the same
// bytes, which are the input's start after white space (all of the value,
// or what was read up to the byte that showed it cannot be valid); with a
// small bound the reading gives a value within it or refuses; the envelope
// read from the value is the one LoadEnvelope gives, and an envelope that
// reads has one event type per event.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/emit_input.h"
#include "fuzz/work_dir.h"

namespace {

// The first JSON value of `text` as read from a pipe holding it; the pipe's
// buffer takes inputs of up to 64 KiB without a writer of its own.
bool ReadThroughPipe(std::string_view text, size_t max_size, tovu::base::Result<tovu::base::Bytes>* out) {
  if (text.size() > 60000) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fds[1]);
  *out = tovu::cmd::ReadFirstJSONValue(fds[0], max_size);
  ::close(fds[0]);
  return true;
}

std::string_view Text(const tovu::base::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

int OpenInput(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovu;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz::WorkDir("emit-fuzz") + "/input.json";
  fuzz::WriteInput(path, text);

  int fd = OpenInput(path);
  auto value = cmd::ReadFirstJSONValue(fd);
  ::close(fd);
  if (!value) std::abort();  // far within the bound: a file always reads
  const std::string_view v = Text(*value);
  const size_t start = std::min(text.find_first_not_of(" \t\r\n"), text.size());
  if (text.substr(start, v.size()) != v) std::abort();

  base::Result<base::Bytes> piped = base::Bytes();
  if (ReadThroughPipe(text, cmd::kMaxEnvelopeJSON, &piped) && (!piped || Text(*piped) != v)) std::abort();

  // A bound of 32 bytes: a value that ends within it, or a refusal.
  base::Result<base::Bytes> small = base::Bytes();
  if (ReadThroughPipe(text, 32, &small) && small && small->size() > 32) std::abort();

  auto env = cmd::EnvelopeFromJSON(v);
  fd = OpenInput(path);
  auto loaded = cmd::LoadEnvelope("-", fd);
  ::close(fd);
  if (static_cast<bool>(env) != static_cast<bool>(loaded)) std::abort();
  if (!env) return 0;
  if (cmd::EventTypes(*env).size() != env->Events.size()) std::abort();
  auto a = env->Marshal();
  auto b = loaded->Marshal();
  if (static_cast<bool>(a) != static_cast<bool>(b) || (a && *a != *b)) std::abort();
  return 0;
}
