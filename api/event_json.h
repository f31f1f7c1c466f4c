// The JSON form of events and of their items.
//
// An event is written as one compact object whose members stand in the byte
// order of their keys:
//   {"checksum":0,"encoding":"binary","id":"<uuid>","index":1,"itemCount":0,
//    "items":[...],"type":"name"}
// "items" is left out when the event has none. Each item is written under the
// first encoding of the writer's preference list that fits every item of the
// event (base64 text, a UTF-8 string, or an embedded JSON value). This form
// takes the place of the generic record mapping wherever an event is written
// or read as JSON: the input of `emit` and the "json" payload encoding.
//
// Event::MarshalJSONTo and Event::UnmarshalJSONFrom (declared with the
// generated records) are defined in event_json.cpp.
//
// Thread safety: pure functions; a JSONWriter is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "record/item.h"
#include "record/json_writer.h"
#include "api/tovu.rec.h"
#include "base/bytes.h"
#include "base/json.h"
#include "base/result.h"

namespace tovu::api {

// One item as the JSON value its encoding gives it: a base64 string
// (ItemBinary), a string of its UTF-8 text (ItemText, "Not a valid UTF-8
// string" otherwise) or its own bytes when they hold one JSON value (ItemJSON,
// "Not a valid JSON item" otherwise). Any other encoding fails with
// "unsupported encoding: %s".
base::Result<std::string> MarshalJSONEncoded(const record::Item& item, record::ItemEncoding encoding);

// Reads one item from its raw JSON value: a base64 string (ItemBinary), a
// string (ItemText) or the raw bytes exactly as they stand (ItemJSON). The
// JSON null gives the empty item under ItemBinary and ItemText. Any other
// encoding fails with "Unsupported encoding: %s".
base::Result<record::Item> JSONUnmarshalItem(record::ItemEncoding encoding, std::string_view raw);

// Reads an event object into *e, which should be a new, empty event. On an
// error the event is to be discarded.
base::Error UnmarshalJSON(Event* e, std::string_view text);

// As Event::UnmarshalJSONFrom, for a tree parsed over the bytes of `input`
// (json::ParseUndecoded), whose first byte `writable` points to and which
// nothing else reads: each string item is decoded over its own JSON text and
// every item is a slice of the input, so no item takes a buffer of its own.
// The tree's item strings are spoiled for any later reading.
base::Error UnmarshalJSONOverInput(Event* e, const base::json::Value& v, char* writable, base::Bytes::Slicer& input);

// The event object of e under w's item-encoding preferences, or "No suitable
// encoding for event %s in %v" when no encoding of the list fits every item.
base::Result<std::string> MarshalJSONPB(const Event& e, const record::JSONWriter& w);

}  // namespace tovu::api
