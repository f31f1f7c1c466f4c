// The registry of schema records, enumerations and schema files.
//
// Records are registered under their schema names ("tovu.Actor",
// "tovu.ActorProcessRequest.Input") with a factory, enumerations under
// "tovu.Account_Status" with both name tables, schema files under their file
// names ("nrpc/nrpc.proto", "tovu/tovu.proto") with their compressed
// descriptors. The generated Register<Schema>Schema functions fill it; the
// schema start-up functions (api/schema.h) call them
// once each, in the order of the imports, at process start. Nothing is
// registered by static initialisation: a lookup sees what the start-up
// functions called so far have registered.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/enum.h"
#include "record/message.h"
#include "base/bytes.h"
#include "base/error.h"

namespace tovu::record {

using MessageFactory = std::unique_ptr<Message> (*)();

struct EnumTables {
  const EnumNameTable* names = nullptr;    // the _name table
  const EnumValueTable* values = nullptr;  // the _value table
};

// ---- Lookups ----

// A new zero record registered under the name, or nullptr.
std::unique_ptr<Message> NewMessage(std::string_view full_name);
// The tables of the enumeration registered under the name, or nullptr
// members when there is none.
EnumTables FindEnum(std::string_view full_name);
// The compressed descriptor registered under a file name.
std::optional<base::ByteView> FindFile(std::string_view file_name);

// Names in registration order.
std::vector<std::string> RegisteredMessages();
std::vector<std::string> RegisteredEnums();
std::vector<std::string> RegisteredFiles();

// ---- Registration (generated code) ----

void RegisterMessage(std::string_view full_name, MessageFactory factory);
// Fails with "proto: duplicate enum registered: " and the name when a value
// table or a name table is already registered under it.
base::Error RegisterEnum(std::string_view full_name, const EnumNameTable* names, const EnumValueTable* values);
void RegisterFile(std::string_view file_name, base::ByteView compressed_descriptor);

}  // namespace tovu::record
