#include "api/event_json.h"

#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/format.h"

namespace tovu::api {

namespace json = base::json;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using record::Checksum;
using record::Item;
using record::ItemEncoding;
using record::JSONWriter;
using record::UUID;

namespace {

using json::KindName;

const Error& ErrNotUTF8() {
  static const Error err = Error::New("Not a valid UTF-8 string");
  return err;
}

const Error& ErrNotJSONItem() {
  static const Error err = Error::New("Not a valid JSON item");
  return err;
}

// A new item of at most `room` bytes, written by `fill` straight into its
// buffer (fill gives the length it wrote, or fails; it runs even for no
// room, to check its input).
template <typename Fill>
Result<Item> FillItem(size_t room, Fill fill) {
  uint8_t none = 0;
  uint8_t* buf = &none;
  Item item;
  if (room > 0) item = Item::Allocate(room, buf);
  Result<size_t> n = fill(buf);
  if (!n) return Fail(n.error());
  if (*n == 0) return Item();
  if (*n == room) return item;
  return item.Slice(0, *n);
}

// Items decoded into buffers of their own.
struct OwnBuffers {
  template <typename Fill>
  Result<Item> Decoded(size_t room, const char* /*text*/, Fill fill) {
    return FillItem(room, fill);
  }
  Result<Item> Raw(std::string_view raw) { return Item::FromString(raw); }
};

// Items decoded over their own JSON text, in an input that nothing else
// reads, and kept as slices of it: the decoded bytes are never longer than
// the text and each is written no further than it has been read.
struct OverTheirText {
  char* writable;  // the input's first byte
  base::Bytes::Slicer& input;

  template <typename Fill>
  Result<Item> Decoded(size_t /*room*/, const char* text, Fill fill) {
    const size_t at = static_cast<size_t>(text - writable);
    Result<size_t> n = fill(reinterpret_cast<uint8_t*>(writable + at));
    if (!n) return Fail(n.error());
    if (*n == 0) return Item();
    return Item(input, at, *n);
  }
  Result<Item> Raw(std::string_view raw) {
    if (raw.empty()) return Item();
    return Item(input, static_cast<size_t>(raw.data() - writable), raw.size());
  }
};

// Reads an item from its parsed value (of json::Parse or
// json::ParseUndecoded); see JSONUnmarshalItem. Strings are decoded from
// their raw bytes to where `place` keeps them.
template <typename Place>
Result<Item> DecodeItem(ItemEncoding encoding, const json::Value& v, Place& place) {
  switch (encoding) {
    case ItemEncoding::ItemBinary:
    case ItemEncoding::ItemText: {
      if (v.kind == json::Kind::Null) return Item();
      if (v.kind != json::Kind::String) {
        return Fail(Errorf("json: cannot read %s %s as an item string", KindName(v.kind), std::string(v.raw)));
      }
      const std::string_view quoted = v.raw.substr(1, v.raw.size() - 2);
      if (encoding == ItemEncoding::ItemText) {
        // Checked by the parser already and its own text: nothing to decode.
        if (v.plain) return place.Raw(quoted);
        return place.Decoded(quoted.size(), quoted.data(),
                             [&](uint8_t* out) { return json::DecodeString(v.raw, reinterpret_cast<char*>(out)); });
      }
      if (quoted.find('\\') == std::string_view::npos) {
        // No escapes: the string's bytes are the base64 text.
        return place.Decoded(base::Base64DecodedMaxSize(quoted.size()), quoted.data(),
                             [&](uint8_t* out) { return base::Base64DecodeTo(quoted, out); });
      }
      auto text = json::StringText(v);
      if (!text) return Fail(text.error());
      return place.Decoded(base::Base64DecodedMaxSize(text->size()), quoted.data(),
                           [&](uint8_t* out) { return base::Base64DecodeTo(*text, out); });
    }
    case ItemEncoding::ItemJSON:
      return place.Raw(v.raw);
  }
  return Fail(Errorf("Unsupported encoding: %s", encoding));
}

Result<Item> DecodeItem(ItemEncoding encoding, const json::Value& v) {
  OwnBuffers own;
  return DecodeItem(encoding, v, own);
}

// The object member that a key names, matched without regard to letter case.
enum class RawMember { None, ID, Type, Index, ItemCount, Checksum, Items, Encoding };

RawMember MemberOf(std::string_view key) {
  static constexpr std::pair<std::string_view, RawMember> kMembers[] = {
      {"id", RawMember::ID},
      {"type", RawMember::Type},
      {"index", RawMember::Index},
      {"itemCount", RawMember::ItemCount},
      {"checksum", RawMember::Checksum},
      {"items", RawMember::Items},
      {"encoding", RawMember::Encoding},
  };
  for (const auto& [name, m] : kMembers) {
    if (key == name) return m;
  }
  for (const auto& [name, m] : kMembers) {
    if (json::EqualFoldKey(key, name)) return m;
  }
  return RawMember::None;
}

// An event object as first read: the counters and the items are kept raw
// until the item encoding is known.
struct JSONRawEvent {
  UUID ID;
  std::string Type;
  std::string_view Index;
  std::string_view ItemCount;
  record::Checksum Checksum;
  std::vector<const json::Value*> Items;
  ItemEncoding Encoding = ItemEncoding::ItemBinary;
};

Error ReadRawEvent(const json::Value& v, JSONRawEvent* raw) {
  if (v.kind == json::Kind::Null) return nullptr;  // null reads as an empty event
  if (v.kind != json::Kind::Object) {
    return Errorf("json: cannot read %s as an event object", KindName(v.kind));
  }
  // Members are taken in input order; a repeated key overrides the earlier one.
  for (const auto& [key, m] : v.members) {
    switch (MemberOf(key)) {
      case RawMember::None:
        break;
      case RawMember::ID:
        if (Error err = raw->ID.UnmarshalJSON(m.raw)) return err;
        break;
      case RawMember::Type:
        if (m.kind == json::Kind::Null) break;
        if (m.kind != json::Kind::String) {
          return Errorf("json: cannot read %s %s as the event type", KindName(m.kind), std::string(m.raw));
        }
        if (auto type = json::StringText(m)) {
          raw->Type = std::move(*type);
        } else {
          return type.error();
        }
        break;
      case RawMember::Index:
        raw->Index = m.raw;
        break;
      case RawMember::ItemCount:
        raw->ItemCount = m.raw;
        break;
      case RawMember::Checksum: {
        if (m.kind == json::Kind::Null) break;
        if (m.kind != json::Kind::Number) {
          return Errorf("json: cannot read %s %s as the event checksum", KindName(m.kind), std::string(m.raw));
        }
        auto n = json::ToUint64(m);
        if (!n || *n > 0xFFFFFFFFu) {
          return Errorf("json: cannot read number %s as the event checksum", std::string(m.raw));
        }
        raw->Checksum = record::Checksum(static_cast<uint32_t>(*n));
        break;
      }
      case RawMember::Items:
        raw->Items.clear();
        if (m.kind == json::Kind::Null) break;
        if (m.kind != json::Kind::Array) {
          return Errorf("json: cannot read %s as the event items", KindName(m.kind));
        }
        for (const auto& e : m.elements) raw->Items.push_back(&e);
        break;
      case RawMember::Encoding:
        if (m.kind == json::Kind::Null) break;
        if (m.kind != json::Kind::String) {
          return Errorf("json: cannot read %s %s as the item encoding", KindName(m.kind), std::string(m.raw));
        }
        if (auto text = json::StringText(m)) {
          if (Error err = UnmarshalText(*text, &raw->Encoding)) return err;
        } else {
          return text.error();
        }
        break;
    }
  }
  return nullptr;
}

// Reads a counter kept raw: a quoted value loses its quotes first, so "5"
// reads as 5; nothing, null and "" leave it at 0.
Error ReadCounter(std::string_view raw, uint64_t* out) {
  if (!raw.empty() && raw.front() == '"') raw = raw.substr(1, raw.size() >= 2 ? raw.size() - 2 : 0);
  if (raw.empty()) return nullptr;
  auto v = json::Parse(raw);
  if (!v) return v.error();
  if (v->kind == json::Kind::Null) return nullptr;
  if (v->kind != json::Kind::Number) {
    return Errorf("json: cannot read %s %s as an unsigned integer", KindName(v->kind), std::string(raw));
  }
  auto n = json::ToUint64(*v);
  if (!n) return n.error();
  *out = *n;
  return nullptr;
}

}  // namespace

Result<std::string> MarshalJSONEncoded(const Item& item, ItemEncoding encoding) {
  switch (encoding) {
    case ItemEncoding::ItemBinary: {
      std::string out = "\"";
      out += base::Base64Encode(item.view());
      out += '"';
      return out;
    }
    case ItemEncoding::ItemText: {
      if (!json::ValidUtf8(item.str())) return Fail(ErrNotUTF8());
      std::string out;
      json::AppendString(out, item.str());
      return out;
    }
    case ItemEncoding::ItemJSON:
      if (!json::Parse(item.str())) return Fail(ErrNotJSONItem());
      return item.ToString();
  }
  return Fail(Errorf("unsupported encoding: %s", encoding));
}

Result<Item> JSONUnmarshalItem(ItemEncoding encoding, std::string_view raw) {
  if (encoding == ItemEncoding::ItemJSON) return Item::FromString(raw);
  if (encoding != ItemEncoding::ItemBinary && encoding != ItemEncoding::ItemText) {
    return Fail(Errorf("Unsupported encoding: %s", encoding));
  }
  auto v = json::Parse(raw);
  if (!v) return Fail(v.error());
  return DecodeItem(encoding, *v);
}

Error Event::MarshalJSONTo(std::string& out, const JSONWriter& w) const {
  const std::vector<ItemEncoding> encodings = getMarshalerEncodings(w);
  std::vector<std::string> encoded;
  for (ItemEncoding enc : encodings) {
    encoded.clear();
    bool fits = true;
    for (const Item& item : Items) {
      auto r = MarshalJSONEncoded(item, enc);
      if (!r) {
        fits = false;
        break;
      }
      encoded.push_back(std::move(*r));
    }
    if (!fits) continue;

    // Members in the byte order of their keys.
    base::AppendF(out, "{\"checksum\":%d,\"encoding\":", Checksum.Value());
    json::AppendString(out, MarshalText(enc));
    out += ",\"id\":\"";
    out += ID.String();
    base::AppendF(out, "\",\"index\":%d,\"itemCount\":%d", Index, ItemCount);
    if (!encoded.empty()) {
      out += ",\"items\":[";
      for (size_t i = 0; i < encoded.size(); ++i) {
        if (i > 0) out += ',';
        json::AppendCompactEscaped(out, encoded[i]);
      }
      out += ']';
    }
    out += ",\"type\":";
    json::AppendString(out, Type);
    out += '}';
    return nullptr;
  }
  return Errorf("No suitable encoding for event %s in %v", ID.String(), encodings);
}

namespace {

template <typename Place>
Error UnmarshalEvent(Event* e, const json::Value& v, Place& place) {
  JSONRawEvent raw;
  if (Error err = ReadRawEvent(v, &raw)) return err;
  e->Items.reserve(e->Items.size() + raw.Items.size());
  for (const json::Value* item_value : raw.Items) {
    auto item = DecodeItem(raw.Encoding, *item_value, place);
    if (!item) return item.error();
    e->Items.push_back(std::move(*item));
  }
  e->ID = raw.ID;
  e->Type = std::move(raw.Type);
  e->Checksum = raw.Checksum;
  if (Error err = ReadCounter(raw.Index, &e->Index)) return err;
  if (Error err = ReadCounter(raw.ItemCount, &e->ItemCount)) return err;
  return nullptr;
}

}  // namespace

Error Event::UnmarshalJSONFrom(const json::Value& v) {
  OwnBuffers own;
  return UnmarshalEvent(this, v, own);
}

Error UnmarshalJSONOverInput(Event* e, const json::Value& v, char* writable, base::Bytes::Slicer& input) {
  OverTheirText place{writable, input};
  return UnmarshalEvent(e, v, place);
}

Error UnmarshalJSON(Event* e, std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  return e->UnmarshalJSONFrom(*v);
}

Result<std::string> MarshalJSONPB(const Event& e, const JSONWriter& w) {
  std::string out;
  if (Error err = e.MarshalJSONTo(out, w)) return Fail(err);
  return out;
}

}  // namespace tovu::api
