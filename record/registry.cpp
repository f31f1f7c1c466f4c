/*
 * Process-wide maps from names to factories, enumeration tables and file descriptors sit behind
 * one reader-writer lock, shared for lookups and listings and exclusive for registration. A
 * repeated message or file name is ignored and the first entry stays, whereas a repeated
 * enumeration name is an error.
 */
#include "record/registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace tovu::record {
namespace {

struct Registry {
  std::shared_mutex mu;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, MessageFactory, std::less<>> messages;
  // The maps hold pointers and views, not copies, so the registered tables and descriptor bytes
  // must stay alive as long as lookups can happen.
  std::map<std::string, const EnumValueTable*, std::less<>> enum_values;
  std::map<std::string, const EnumNameTable*, std::less<>> enum_names;
  std::map<std::string, base::ByteView, std::less<>> files;
  // The maps sort by name, so registration order is kept apart here. A name is added only after
  // its map entry went in, which keeps it from appearing twice.
  std::vector<std::string> message_order, enum_order, file_order;
};

// Built on first use, so registration works from any static initialiser.
Registry& TheRegistry() {
  // The language runs this initialiser once, even when several threads make the first call
  // together.
  static Registry* r = new Registry();  // never destroyed: lookups may run during exit
  return *r;
}

}  // namespace

std::unique_ptr<Message> NewMessage(std::string_view full_name) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.messages.find(full_name);
  // The factory runs while the shared lock is held, so it must not call back into the registry:
  // locking the mutex again on the same thread is undefined.
  return it == r.messages.end() ? nullptr : it->second();
}

EnumTables FindEnum(std::string_view full_name) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  EnumTables t;
  if (auto it = r.enum_names.find(full_name); it != r.enum_names.end()) t.names = it->second;
  if (auto it = r.enum_values.find(full_name); it != r.enum_values.end()) t.values = it->second;
  return t;
}

std::optional<base::ByteView> FindFile(std::string_view file_name) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.files.find(file_name);
  if (it == r.files.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RegisteredMessages() {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  // The copy is made under the lock, so the caller's list is unaffected by later registrations.
  return r.message_order;
}

std::vector<std::string> RegisteredEnums() {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  return r.enum_order;
}

std::vector<std::string> RegisteredFiles() {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  return r.file_order;
}

void RegisterMessage(std::string_view full_name, MessageFactory factory) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  // emplace leaves an existing entry alone and reports false, so the second factory is dropped and
  // the order list does not grow.
  if (r.messages.emplace(std::string(full_name), factory).second) r.message_order.emplace_back(full_name);
}

base::Error RegisterEnum(std::string_view full_name, const EnumNameTable* names, const EnumValueTable* values) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  const std::string name(full_name);
  // A name already in the value table map returns here before anything has changed.
  if (r.enum_values.contains(name)) return base::Error::New("proto: duplicate enum registered: " + name);
  r.enum_values.emplace(name, values);
  if (r.enum_names.contains(name)) return base::Error::New("proto: duplicate enum registered: " + name);
  r.enum_names.emplace(name, names);
  r.enum_order.push_back(name);
  return nullptr;
}

void RegisterFile(std::string_view file_name, base::ByteView compressed_descriptor) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  if (r.files.emplace(std::string(file_name), compressed_descriptor).second) r.file_order.emplace_back(file_name);
}

}  // namespace tovu::record
