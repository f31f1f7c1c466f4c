#include "cmd/emit_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "api/event_json.h"
#include "base/format.h"
#include "base/json.h"

namespace tovu::cmd {

namespace {

namespace json = base::json;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The number of bytes at the start of p[0, n) that are neither a quote nor
// a backslash; eight are checked at a time.
size_t StringRun(const char* p, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t backslash = w ^ (kOnes * '\\');
    // The high bit of a byte is set where that byte of `quote` or of
    // `backslash` is zero (or, after such a byte, by a borrow).
    if ((((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh) break;
  }
  while (i < n && p[i] != '"' && p[i] != '\\') ++i;
  return i;
}

// Finds the end of the first JSON value as blocks of the input arrive. Only
// the structure is followed (strings, escapes, brackets); the parser checks
// the rest.
class ValueScanner {
 public:
  // Appends to `out` the bytes of `block` that belong to the value (white
  // space before it is skipped) and sets *used to the number of bytes of
  // the block read. True when the value has ended in this block; a bare
  // scalar ends before the delimiter that follows it, which is read but
  // not kept.
  bool Feed(std::string_view block, std::string& out, size_t* used) {
    const char* p = block.data();
    const size_t n = block.size();
    size_t i = 0;
    if (!started_) {
      while (i < n && IsSpace(p[i])) ++i;
      if (i == n) {
        *used = n;
        return false;
      }
    }
    const size_t from = i;
    auto end = [&](size_t kept_end, size_t read) {
      out.append(p + from, kept_end - from);
      *used = read;
      return true;
    };
    while (i < n) {
      if (in_string_) {
        if (escape_) {
          escape_ = false;
          ++i;
          continue;
        }
        i += StringRun(p + i, n - i);
        if (i == n) break;
        if (p[i] == '\\') {
          escape_ = true;
          ++i;
          continue;
        }
        ++i;  // the closing quote
        in_string_ = false;
        if (scalar_string_) return end(i, i);
        continue;
      }
      const char c = p[i];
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
        if (IsSpace(c) || c == '{' || c == '[' || c == '"' || c == ',' || c == ']' || c == '}') return end(i, i + 1);
        ++i;
        continue;
      }
      ++i;
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) return end(i, i);
      }
    }
    out.append(p + from, n - from);
    *used = n;
    return false;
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

}  // namespace

std::string ReadFirstJSONValue(std::istream& in) {
  std::string out;
  ValueScanner scanner;
  std::streambuf* buf = in.rdbuf();
  std::string block;
  for (;;) {
    // What the stream holds already, or one byte that waits for more.
    const std::streamsize avail = buf->in_avail();
    if (avail < 0) break;
    block.resize(avail == 0 ? 1 : std::min(static_cast<size_t>(avail), kReadBlock));
    const std::streamsize got = buf->sgetn(block.data(), static_cast<std::streamsize>(block.size()));
    if (got <= 0) break;
    size_t used = 0;
    const bool done = scanner.Feed(std::string_view(block.data(), static_cast<size_t>(got)), out, &used);
    if (done) {
      // Give back what follows the value, as far as the stream takes it.
      for (size_t k = static_cast<size_t>(got); k > used; --k) {
        if (buf->sputbackc(block[k - 1]) == std::char_traits<char>::eof()) break;
      }
      break;
    }
  }
  return out;
}

std::string ReadFirstJSONValue(int fd) {
  std::string out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && st.st_size > at) out.reserve(static_cast<size_t>(st.st_size - at));
  }
  ValueScanner scanner;
  std::unique_ptr<char[]> block(new char[kReadBlock]);
  for (;;) {
    const ssize_t got = read(fd, block.get(), kReadBlock);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size_t used = 0;
    if (scanner.Feed(std::string_view(block.get(), static_cast<size_t>(got)), out, &used)) {
      // A file is left just after the value; from a pipe or a terminal,
      // what followed it in the block is dropped.
      if (used < static_cast<size_t>(got)) lseek(fd, -static_cast<off_t>(static_cast<size_t>(got) - used), SEEK_CUR);
      break;
    }
  }
  return out;
}

base::Result<api::Envelope> EnvelopeFromJSON(std::string_view text) {
  // Strings stay undecoded in the tree: items are decoded once, into their
  // own buffers.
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
      if (base::Error err = ev.UnmarshalJSONFrom(e)) return base::Fail(err);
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

namespace {

template <typename Input>
base::Result<api::Envelope> LoadEnvelopeFrom(std::string_view source, Input& in) {
  if (source != "-") {
    return base::Fail(base::Errorf("Invalid envelope source %q: only \"-\" (standard input) is supported", source));
  }
  auto env = EnvelopeFromJSON(ReadFirstJSONValue(in));
  if (!env) return base::Fail(base::Errorf("Cannot read the envelope from standard input: %s", env.error()));
  return env;
}

}  // namespace

base::Result<api::Envelope> LoadEnvelope(std::string_view source, std::istream& in) {
  return LoadEnvelopeFrom(source, in);
}

base::Result<api::Envelope> LoadEnvelope(std::string_view source, int fd) { return LoadEnvelopeFrom(source, fd); }

std::vector<std::string> EventTypes(const api::Envelope& env) {
  std::vector<std::string> types;
  types.reserve(env.Events.size());
  for (const api::Event& e : env.Events) types.push_back(e.Type);
  return types;
}

}  // namespace tovu::cmd
