// The check of an account name. The name becomes one token of bus subjects,
// the base of the account's file names (its key, certificate, request and
// certificate file) and the start of the connection name, which the NATS
// client writes into its handshake's JSON unescaped; so a name that could
// add tokens or wildcards to a subject, leave its directory, or end or
// escape a JSON text is refused before it is used.
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tovu {

// No error when `name` can stand as one subject token and as one file name:
// not empty and free of '.', '*', '>', '/', '"', '\\', blanks and control
// characters (so "." and ".." are refused too). Otherwise the error
// "Invalid account name %q: it must be one subject token and one file name".
base::Error CheckAccountName(std::string_view name);

}  // namespace tovu
