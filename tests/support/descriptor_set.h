// Dynamic messages of libprotobuf over the build's descriptor set
// (<build>/gen/tovu.desc, made by protoc with its imports): a second,
// independent reader and writer of what our records put on the wire.
//
//   auto pb = testsupport::DescriptorSet::Load(TOVU_BINARY_DIR "/gen/tovu.desc");
//   auto msg = pb->Parse("nrpc.Error", bytes);      // nullptr when it does not parse
//   msg->GetReflection()->GetEnumValue(*msg, pb->Field("nrpc.Error", "type"));
//
// Header-only. Thread safety: one thread at a time.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace tovu::testsupport {

class DescriptorSet {
 public:
  // nullptr when the file cannot be read or built into a pool.
  static std::unique_ptr<DescriptorSet> Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::stringstream ss;
    ss << in.rdbuf();
    google::protobuf::FileDescriptorSet set;
    if (!set.ParseFromString(ss.str())) return nullptr;
    std::unique_ptr<DescriptorSet> out(new DescriptorSet());
    for (const auto& file : set.file()) {
      if (out->pool_.BuildFile(file) == nullptr) return nullptr;
    }
    return out;
  }

  const google::protobuf::Descriptor* Find(std::string_view full_name) const {
    return pool_.FindMessageTypeByName(std::string(full_name));
  }

  const google::protobuf::FieldDescriptor* Field(std::string_view message, std::string_view field) const {
    const google::protobuf::Descriptor* d = Find(message);
    return d != nullptr ? d->FindFieldByName(std::string(field)) : nullptr;
  }

  // A new empty message of the type.
  std::unique_ptr<google::protobuf::Message> New(std::string_view full_name) {
    const google::protobuf::Descriptor* d = Find(full_name);
    if (d == nullptr) return nullptr;
    return std::unique_ptr<google::protobuf::Message>(factory_.GetPrototype(d)->New());
  }

  // The binary payload parsed as the type; nullptr when it does not parse.
  std::unique_ptr<google::protobuf::Message> Parse(std::string_view full_name, std::string_view bytes) {
    auto m = New(full_name);
    if (m == nullptr || !m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return nullptr;
    return m;
  }

  // The JSON text read as the type (proto3 mapping); nullptr on failure.
  std::unique_ptr<google::protobuf::Message> ParseJSON(std::string_view full_name, std::string_view json) {
    auto m = New(full_name);
    if (m == nullptr) return nullptr;
    google::protobuf::util::JsonParseOptions opts;
    if (!google::protobuf::util::JsonStringToMessage(std::string(json), m.get(), opts).ok()) return nullptr;
    return m;
  }

 private:
  DescriptorSet() : factory_(&pool_) {}
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_;
};

}  // namespace tovu::testsupport
