// protoc-gen-tovu: the protoc plugin that writes the schema records.
//
// For each schema file given to protoc it writes <folder>/<name>.rec.h and
// <folder>/<name>.rec.cpp, the folder and namespace following the file's
// protocol package (model.cpp), and for a file with services
// <folder>/<service>_client.h, the client of each service, and
// <folder>/client.h, the aggregate of its service clients. Files of other packages (option definitions,
// well-known types) are only read.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include "codegen/model.h"

namespace tovu::codegen {
namespace {

namespace compiler = google::protobuf::compiler;

bool Write(compiler::GeneratorContext* context, const std::string& path, const std::string& text) {
  std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(context->Open(path));
  void* data;
  int size;
  size_t written = 0;
  while (written < text.size()) {
    if (!out->Next(&data, &size)) return false;
    size_t n = std::min(static_cast<size_t>(size), text.size() - written);
    std::memcpy(data, text.data() + written, n);
    written += n;
    if (n < static_cast<size_t>(size)) out->BackUp(size - static_cast<int>(n));
  }
  return true;
}

class Generator final : public compiler::CodeGenerator {
 public:
  bool Generate(const pb::FileDescriptor* file, const std::string& /*parameter*/,
                compiler::GeneratorContext* context, std::string* error) const override {
    Model model;
    FileModel f;
    if (!model.Build(file, &f, error)) return false;
    if (!Write(context, f.header_path, EmitHeader(f)) || !Write(context, f.source_path, EmitSource(f)) ||
        (!f.aggregate_path.empty() && !Write(context, f.aggregate_path, EmitAggregate(f)))) {
      *error = "cannot write the output of " + file->name();
      return false;
    }
    for (const Service& s : f.services) {
      if (!Write(context, s.client_header, EmitServiceClient(f, s))) {
        *error = "cannot write the client of " + s.name;
        return false;
      }
    }
    return true;
  }

  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace
}  // namespace tovu::codegen

int main(int argc, char* argv[]) {
  tovu::codegen::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
