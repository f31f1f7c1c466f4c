// The input of `emit`: one envelope in its JSON form, read from standard
// input, and the event types it declares.
//
//   auto env = LoadEnvelope(source, std::cin);   // source "-" only
//   std::vector<std::string> types = EventTypes(*env);
//
// The JSON form: one object with "id" (a UUID text in quotes), "eventIDs"
// (UUID texts), "events" (event objects, api/event_json.h) and "last" (a
// bool). Keys are matched without regard to letter case, keys that name no
// field are ignored, a missing key (or null, except for identifiers) leaves
// the field empty. Only the first JSON value of the input is read: reading
// stops where it ends, and whatever follows is ignored.
//
// Thread safety: pure functions over the stream they are given.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "api/tovu.rec.h"
#include "base/result.h"

namespace tovu::cmd {

// The bytes of the first JSON value of `in` (white space before it is
// skipped); reads no further than needed to find its end. An input that
// ends before the value does gives what was read, for the parser to refuse.
std::string ReadFirstJSONValue(std::istream& in);

// The envelope of a JSON text (see the file comment).
base::Result<api::Envelope> EnvelopeFromJSON(std::string_view text);

// The envelope named by `source` ("-": the first JSON value of `in`); any
// other source is refused without reading.
base::Result<api::Envelope> LoadEnvelope(std::string_view source, std::istream& in);

// The type of each event, in event order, repeats kept.
std::vector<std::string> EventTypes(const api::Envelope& env);

}  // namespace tovu::cmd
