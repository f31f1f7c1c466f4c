#include "cmd/emit_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "api/event_json.h"
#include "base/format.h"
#include "base/json.h"
#include "tools/files.h"

namespace tovu::cmd {

namespace {

namespace json = base::json;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A control character, which JSON holds nowhere but as white space between
// tokens.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20; }

// The number of bytes at the start of p[0, n) that are neither a quote, a
// backslash nor a control character.
size_t StringRun(const char* p, size_t n) { return json::PlainStringRun(p, n, false); }

// The input's bytes, in one buffer that grows in place where it can:
// realloc moves a large block by remapping its pages rather than copying
// them, so reading a pipe never holds two copies. Throws std::bad_alloc
// when memory runs out, like a string.
class InputBuffer {
 public:
  InputBuffer() = default;
  InputBuffer(InputBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  InputBuffer& operator=(InputBuffer&&) = delete;
  ~InputBuffer() { std::free(data_); }

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

  void Reserve(size_t n) {
    if (n <= cap_) return;
    void* p = std::realloc(data_, n);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    cap_ = n;
  }

  void Append(const char* p, size_t n) {
    if (n > cap_ - size_) Reserve(std::max(size_ + n, cap_ + cap_ / 2 + 4096));
    std::memcpy(data_ + size_, p, n);
    size_ += n;
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Finds the end of the first JSON value as blocks of the input arrive. Only
// the structure is followed (strings, escapes, brackets); the parser checks
// the rest. What can never become valid JSON is caught as it arrives: a
// control character other than white space between tokens, and nesting
// deeper than the parser takes.
class ValueScanner {
 public:
  enum class State { kMore, kEnded, kInvalid };

  // Appends to `out` the bytes of `block` that belong to the value (white
  // space before it is skipped) and sets *used to the number of bytes of
  // the block read. kEnded when the value has ended in this block; a bare
  // scalar ends before the delimiter that follows it, which is read but not
  // kept. kInvalid when the input cannot be valid: `out` then ends with the
  // byte that shows it, for the parser to name.
  State Feed(std::string_view block, InputBuffer& out, size_t* used) {
    const char* p = block.data();
    const size_t n = block.size();
    size_t i = 0;
    if (!started_) {
      while (i < n && IsSpace(p[i])) ++i;
      if (i == n) {
        *used = n;
        return State::kMore;
      }
    }
    const size_t from = i;
    auto stop = [&](State state, size_t kept_end, size_t read) {
      out.Append(p + from, kept_end - from);
      *used = read;
      return state;
    };
    auto invalid = [&] { return stop(State::kInvalid, i + 1, i + 1); };
    while (i < n) {
      if (in_string_) {
        if (escape_) {
          escape_ = false;
          if (IsControl(p[i])) return invalid();
          ++i;
          continue;
        }
        i += StringRun(p + i, n - i);
        if (i == n) break;
        if (IsControl(p[i])) return invalid();
        if (p[i] == '\\') {
          escape_ = true;
          ++i;
          continue;
        }
        ++i;  // the closing quote
        in_string_ = false;
        if (scalar_string_) return stop(State::kEnded, i, i);
        continue;
      }
      const char c = p[i];
      if (IsControl(c) && !IsSpace(c)) return invalid();
      if (!started_) {
        started_ = true;
        ++i;
        if (c == '{' || c == '[') {
          depth_ = 1;
        } else if (c == '"') {
          in_string_ = true;
          scalar_string_ = true;
        } else {
          bare_ = true;
        }
        continue;
      }
      if (bare_) {
        if (IsSpace(c) || c == '{' || c == '[' || c == '"' || c == ',' || c == ']' || c == '}') {
          return stop(State::kEnded, i, i + 1);
        }
        ++i;
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        if (++depth_ > json::kMaxDepth) return invalid();
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) {
          ++i;
          return stop(State::kEnded, i, i);
        }
      }
      ++i;
    }
    return stop(State::kMore, n, n);
  }

 private:
  bool started_ = false;
  bool bare_ = false;
  bool in_string_ = false;
  bool scalar_string_ = false;
  bool escape_ = false;
  int depth_ = 0;
};

// Input is read in blocks of this size.
constexpr size_t kReadBlock = size_t{1} << 20;

base::Error ReadID(const json::Value& v, std::string_view field, record::UUID* out) {
  if (v.kind != json::Kind::String) {
    return base::Errorf("json: cannot read %s %s as %s (want a UUID text in quotes)", json::KindName(v.kind),
                        std::string(v.raw), field);
  }
  auto text = json::StringText(v);
  if (!text) return text.error();
  return out->SetString(*text);
}

base::Result<InputBuffer> ReadValue(int fd, size_t max_size) {
  InputBuffer out;
  // No room is set aside from the file's size: the value may end early or
  // be refused at its first byte, and the buffer grows in place.
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ValueScanner scanner;
  size_t unread = 0;  // bytes of the last block after the value
  std::unique_ptr<char[]> block(new char[kReadBlock]);
  base::Error err =
      tools::ReadBlocks(fd, max_size, "the envelope", std::span<char>(block.get(), kReadBlock),
                        [&](std::string_view b) -> base::Result<bool> {
                          size_t used = 0;
                          if (scanner.Feed(b, out, &used) == ValueScanner::State::kMore) return false;
                          unread = b.size() - used;
                          return true;
                        });
  if (err) return base::Fail(std::move(err));
  // A file is left just after the value; from a pipe or a terminal, what
  // followed it in the block is dropped.
  if (regular && unread > 0) lseek(fd, -static_cast<off_t>(unread), SEEK_CUR);
  return out;
}

}  // namespace

base::Result<base::Bytes> ReadFirstJSONValue(int fd, size_t max_size) {
  auto value = ReadValue(fd, max_size);
  if (!value) return base::Fail(value.error());
  if (value->size() == 0) return base::Bytes();
  return base::Bytes::Hold(std::move(*value));
}

namespace {

// The envelope of a JSON text, its events read by
// decode(api::Event&, const json::Value&) -> base::Error.
template <typename DecodeEvent>
base::Result<api::Envelope> EnvelopeFrom(std::string_view text, DecodeEvent decode) {
  // Strings stay undecoded in the tree: items are decoded once, to where
  // they are kept.
  auto root = json::ParseUndecoded(text);
  if (!root) return base::Fail(root.error());
  if (root->kind != json::Kind::Object) {
    return base::Fail(base::Errorf("json: cannot read %s as an envelope (want an object)", json::KindName(root->kind)));
  }
  api::Envelope env;
  // A repeated key overrides the earlier one, as for events.
  const json::Value* id = nullptr;
  const json::Value* event_ids = nullptr;
  const json::Value* events = nullptr;
  const json::Value* last = nullptr;
  for (const auto& [key, v] : root->members) {
    if (json::EqualFoldKey(key, "id")) {
      id = &v;
    } else if (json::EqualFoldKey(key, "eventIDs")) {
      event_ids = &v;
    } else if (json::EqualFoldKey(key, "events")) {
      events = &v;
    } else if (json::EqualFoldKey(key, "last")) {
      last = &v;
    }
  }
  if (id != nullptr) {
    if (base::Error err = ReadID(*id, "id", &env.ID)) return base::Fail(err);
  }
  if (event_ids != nullptr && event_ids->kind != json::Kind::Null) {
    if (event_ids->kind != json::Kind::Array) {
      return base::Fail(base::Errorf("json: cannot read %s as eventIDs (want an array)", json::KindName(event_ids->kind)));
    }
    for (const json::Value& e : event_ids->elements) {
      record::UUID u;
      if (base::Error err = ReadID(e, "eventIDs", &u)) return base::Fail(err);
      env.EventIDs.push_back(u);
    }
  }
  if (events != nullptr && events->kind != json::Kind::Null) {
    if (events->kind != json::Kind::Array) {
      return base::Fail(base::Errorf("json: cannot read %s as events (want an array)", json::KindName(events->kind)));
    }
    for (const json::Value& e : events->elements) {
      api::Event ev;
      if (base::Error err = decode(ev, e)) return base::Fail(err);
      env.Events.push_back(std::move(ev));
    }
  }
  if (last != nullptr && last->kind != json::Kind::Null) {
    if (last->kind != json::Kind::Bool) {
      return base::Fail(base::Errorf("json: cannot read %s %s as last (want a bool)", json::KindName(last->kind),
                                     std::string(last->raw)));
    }
    env.Last = last->boolean;
  }
  return env;
}

// The envelope read from fd, its items decoded over their own text in the
// one buffer the input was read into: no second copy of the input is made.
base::Result<api::Envelope> ReadEnvelope(int fd, size_t max_size) {
  auto value = ReadValue(fd, max_size);
  if (!value) return base::Fail(value.error());
  const size_t size = value->size();
  try {
    char* writable = value->data();
    base::Bytes::Slicer input(base::Bytes::Hold(std::move(*value)));
    return EnvelopeFrom(std::string_view(writable, size), [&](api::Event& ev, const json::Value& v) {
      return api::UnmarshalJSONOverInput(&ev, v, writable, input);
    });
  } catch (const std::bad_alloc&) {
    return base::Fail(base::Errorf("out of memory decoding %d bytes of JSON", size));
  }
}

}  // namespace

base::Result<api::Envelope> EnvelopeFromJSON(std::string_view text) {
  return EnvelopeFrom(text, [](api::Event& ev, const json::Value& v) { return ev.UnmarshalJSONFrom(v); });
}

base::Result<api::Envelope> LoadEnvelope(std::string_view source, int fd, size_t max_size) {
  if (source != "-") {
    return base::Fail(base::Errorf("Invalid envelope source %q: only \"-\" (standard input) is supported", source));
  }
  auto env = ReadEnvelope(fd, max_size);
  if (!env) return base::Fail(base::Errorf("Cannot read the envelope from standard input: %s", env.error()));
  return env;
}

std::vector<std::string> EventTypes(const api::Envelope& env) {
  std::vector<std::string> types;
  types.reserve(env.Events.size());
  for (const api::Event& e : env.Events) types.push_back(e.Type);
  return types;
}

}  // namespace tovu::cmd
