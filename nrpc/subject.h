// Building subjects from the fixed texts of a schema and parameters given by
// callers.
//
// A parameter (an actor ID, an account ID, a name given by a user) becomes
// exactly one token: an empty parameter, or one holding '.', '*', '>', white
// space or a control character, fails with "Invalid subject parameter %q"
// instead of adding tokens or wildcards to the subject. Identifiers in their
// text form always pass. Fixed parts are the schema's own texts and may hold
// dots ("tovu.default", "core.events").
//
//   auto s = nrpc::BuildSubject({nrpc::Fixed("tovu.default.client"), nrpc::Param(account_id),
//                                nrpc::Fixed("getactors")});
//
// Thread safety: pure functions.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tovu::nrpc {

struct SubjectPart {
  std::string_view text;
  bool param = false;
};
inline SubjectPart Fixed(std::string_view text) { return SubjectPart{text, false}; }
inline SubjectPart Param(std::string_view text) { return SubjectPart{text, true}; }

// The parts joined with dots; empty fixed parts are skipped. Fails for a
// parameter that is not a valid single token (see subject_token.h).
base::Result<std::string> BuildSubject(std::initializer_list<SubjectPart> parts);

// True for a subject that names one subject exactly: not empty, no empty
// token, no wildcard character ('*', '>'), no white space or control
// character. Replies are only ever sent to such subjects.
bool IsLiteralSubject(std::string_view subject);

}  // namespace tovu::nrpc
