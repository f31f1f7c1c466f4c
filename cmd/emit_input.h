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
// Thread safety: pure functions over the descriptor they are given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/tovu.rec.h"
#include "base/bytes.h"
#include "base/result.h"

namespace tovu::cmd {

// The bound on the JSON text of the envelope that `emit` reads: envelopes of
// several hundred megabytes go through whole.
inline constexpr size_t kMaxEnvelopeJSON = size_t{1} << 30;

// The bytes of the first JSON value read from a file descriptor (white
// space before it is skipped), in one buffer, read in large blocks, each read taking what is
// there (a terminal or a pipe that stays open after the value does not hold
// it up). A regular file is left just after the value; from other inputs
// what followed the value in the last block read is dropped. An input that
// ends before the value does gives what was read, for the parser to refuse;
// so does one that shows it cannot be valid JSON (a control character
// outside white space, nesting deeper than json::kMaxDepth), which ends the
// reading at that byte. Fails when the value has not ended within
// `max_size` bytes: "the envelope is larger than <max_size> bytes".
base::Result<base::Bytes> ReadFirstJSONValue(int fd, size_t max_size = kMaxEnvelopeJSON);

// The envelope of a JSON text (see the file comment).
base::Result<api::Envelope> EnvelopeFromJSON(std::string_view text);

// The envelope named by `source` ("-": the first JSON value read from `fd`,
// of at most `max_size` bytes); any other source is refused without
// reading. The items are slices of the one buffer the input is read into,
// decoded over their own JSON text. Running out of memory while reading or
// decoding is an error.
base::Result<api::Envelope> LoadEnvelope(std::string_view source, int fd, size_t max_size = kMaxEnvelopeJSON);

// The type of each event, in event order, repeats kept.
std::vector<std::string> EventTypes(const api::Envelope& env);

}  // namespace tovu::cmd
