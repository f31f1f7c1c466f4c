// Checks for values that are put into subjects as single tokens, and into
// the connection handshake.
//
// A parameter that becomes one token of a subject (an actor ID, an account
// ID, an encoding name) must not be able to add tokens or wildcards to the
// subject it is put into. The NATS client writes the connection name, the
// user name, the password and the token into its CONNECT line's JSON as they
// are, unescaped: a '"' there ends the text and lets what follows add or
// change fields, a '\' starts an escape, a control character breaks the
// JSON.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tovu::nrpc {

// No error when `token` can stand as one subject token: not empty and free of
// '.', '*', '>', white space and control characters. Otherwise the error
// "Invalid subject parameter %q" naming the token.
base::Error CheckSubjectToken(std::string_view token);

// True when `subject` can be sent as a subject: not empty and free of white
// space and control characters (the characters that would end or split a
// protocol line). Dots and wildcards are allowed.
bool IsSendableSubject(std::string_view subject);

// True when `text` can go into the handshake's JSON as it is: it holds no
// character that JSON would have to escape ('"', '\\' or a control
// character below U+0020).
bool IsHandshakeText(std::string_view text);

}  // namespace tovu::nrpc
