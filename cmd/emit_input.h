// The input of `emit`: one envelope in its JSON form, read from standard
// input, and the event types it declares.
//
//   auto env = LoadEnvelope(source, STDIN_FILENO);   // source "-" only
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
// skipped). The stream is read in blocks of what it holds, and what was
// read past the end of the value is put back as far as the stream takes
// it. An input that ends before the value does gives what was read, for the
// parser to refuse.
std::string ReadFirstJSONValue(std::istream& in);

// The same from a file descriptor, read in large blocks, each read taking
// what is there (a terminal or a pipe that stays open after the value does
// not hold it up). A regular file is left just after the value; from other
// inputs what followed the value in the last block read is dropped.
std::string ReadFirstJSONValue(int fd);

// The envelope of a JSON text (see the file comment).
base::Result<api::Envelope> EnvelopeFromJSON(std::string_view text);

// The envelope named by `source` ("-": the first JSON value of `in`); any
// other source is refused without reading.
base::Result<api::Envelope> LoadEnvelope(std::string_view source, std::istream& in);
base::Result<api::Envelope> LoadEnvelope(std::string_view source, int fd);

// The type of each event, in event order, repeats kept.
std::vector<std::string> EventTypes(const api::Envelope& env);

}  // namespace tovu::cmd
