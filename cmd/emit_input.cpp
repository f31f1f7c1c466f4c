#include "cmd/emit_input.h"

#include <cctype>

#include "api/event_json.h"
#include "base/format.h"
#include "base/json.h"

namespace tovu::cmd {

namespace {

namespace json = base::json;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds the end of the first JSON value as bytes arrive. Only the
// structure is followed (strings, escapes, brackets); the parser checks the
// rest.
class ValueScanner {
 public:
  // Feeds one byte; true when the value has ended with it (a bare scalar
  // ends before the delimiter that follows it, which is not kept).
  bool Feed(char c, bool* keep) {
    *keep = true;
    if (!started_) {
      if (IsSpace(c)) {
        *keep = false;
        return false;
      }
      started_ = true;
      if (c == '{' || c == '[') {
        depth_ = 1;
        return false;
      }
      if (c == '"') {
        in_string_ = true;
        scalar_string_ = true;
        return false;
      }
      bare_ = true;
      return false;
    }
    if (bare_) {
      if (IsSpace(c) || c == '{' || c == '[' || c == '"' || c == ',' || c == ']' || c == '}') {
        *keep = false;
        return true;
      }
      return false;
    }
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (scalar_string_) return true;
      }
      return false;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) return true;
    }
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

base::Error ReadID(const json::Value& v, std::string_view field, record::UUID* out) {
  if (v.kind != json::Kind::String) {
    return base::Errorf("json: cannot read %s %s as %s (want a UUID text in quotes)", json::KindName(v.kind),
                        std::string(v.raw), field);
  }
  return out->SetString(v.text);
}

}  // namespace

std::string ReadFirstJSONValue(std::istream& in) {
  std::string out;
  ValueScanner scanner;
  std::streambuf* buf = in.rdbuf();
  for (;;) {
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) break;
    bool keep = false;
    bool done = scanner.Feed(static_cast<char>(c), &keep);
    if (keep) out.push_back(static_cast<char>(c));
    if (done) break;
  }
  return out;
}

base::Result<api::Envelope> EnvelopeFromJSON(std::string_view text) {
  auto root = json::Parse(text);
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
      if (base::Error err = api::UnmarshalJSON(&ev, e.raw)) return base::Fail(err);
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

base::Result<api::Envelope> LoadEnvelope(std::string_view source, std::istream& in) {
  if (source != "-") {
    return base::Fail(base::Errorf("Invalid envelope source %q: only \"-\" (standard input) is supported", source));
  }
  auto env = EnvelopeFromJSON(ReadFirstJSONValue(in));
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
