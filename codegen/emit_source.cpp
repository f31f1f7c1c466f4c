// Emits the source of a schema file: the compressed descriptor, enumeration
// operations, the Message members of every record, the null-safe getters and
// the registration function. The codec, the JSON form, the text forms and the
// comparisons come from emit_codec.cpp, emit_json.cpp, emit_text.cpp and
// emit_equal.cpp.
#include "codegen/model.h"
#include "codegen/printer.h"

namespace tovu::codegen {

namespace {

std::string NullValue(const Field& f) {
  switch (f.presence) {
    case Presence::kRepeated:
    case Presence::kOptional:
      return "";  // a function-local empty value is returned by reference
    case Presence::kAlways:
      return f.member_type + "()";
    case Presence::kImplicit:
      if (f.type == ValueType::kString || f.type == ValueType::kBytes) return "";
      return f.member_type + "{}";
  }
  return "";
}

void EmitDescriptorBytes(const FileModel& f, Printer& p) {
  p.Line("// The gzip-compressed FileDescriptorProto of $file$.", {{"file", f.file->name()}});
  p.Line("const uint8_t fileDescriptor$s$[] = {", {{"s", std::string(f.config->suffix)}});
  p.Indent();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  for (size_t i = 0; i < f.compressed_descriptor.size(); ++i) {
    uint8_t b = f.compressed_descriptor[i];
    line += "0x";
    line.push_back(kHex[b >> 4]);
    line.push_back(kHex[b & 15]);
    line += ",";
    if (i % 16 == 15 || i + 1 == f.compressed_descriptor.size()) {
      p.Line(line);
      line.clear();
    } else {
      line += " ";
    }
  }
  p.Outdent();
  p.Line("};");
  p.Line("const ::tovu::base::ByteView kFileDescriptor(fileDescriptor$s$, sizeof(fileDescriptor$s$));",
         {{"s", std::string(f.config->suffix)}});
  p.Line("");
}

void EmitEnumFunctions(const Enum& e, Printer& p) {
  const Vars v = {{"name", e.cpp_name}, {"path", ByteList(e.path)}};
  p.Lines(R"(std::string ToString($name$ v) {
  return ::tovu::record::EnumValueText($name$_name, static_cast<int32_t>(v));
}

::tovu::record::DescriptorInfo EnumDescriptor($name$) {
  static constexpr int kPath[] = {$path$};
  return {kFileDescriptor, kPath};
}
)",
          v);
  p.Line("");
  if (e.text_ops) {
    p.Lines(R"(::tovu::base::Result<std::string> MarshalText($name$ v) {
  if (auto name = $name$_name.Find(static_cast<int32_t>(v))) return std::string(*name);
  return ::tovu::base::Fail(::tovu::base::Errorf("Invalid $name$ value: %v", v));
}

::tovu::base::Error UnmarshalText(std::string_view text, $name$* v) {
  if (auto number = $name$_value.Find(::tovu::record::EnumTextUpper(text))) {
    *v = static_cast<$name$>(*number);
    return nullptr;
  }
  return ::tovu::base::Error::New("Invalid $name$: " + std::string(text));
}
)",
            v);
  }
  p.Line("");
}

void EmitMessageMembers(const Record& r, Printer& p) {
  const Vars v = {{"name", r.cpp_name},
                  {"path", ByteList(r.path)},
                  {"items_decl", r.holds_items ? "\n  ::tovu::record::wire::ItemSource items(p, end);" : ""},
                  {"items_arg", r.holds_items ? ", items" : ""},
                  {"unmarshal_shared", r.holds_items ? "::tovu::base::Error " + r.cpp_name +
                                                           "::UnmarshalShared(const ::tovu::base::Bytes& data) {\n"
                                                           "  ::tovu::record::wire::ItemSource items(data);\n"
                                                           "  return DecodeFrom(data.begin(), data.end(), items);\n"
                                                           "}\n\n"
                                                     : ""}};
  if (r.lists_items) {
    p.Line("$name$::~$name$() {", {{"name", r.cpp_name}});
    for (const Field& f : r.fields) {
      if (f.type == ValueType::kItem && f.presence == Presence::kRepeated) {
        p.Line("  ::tovu::base::Bytes::ReleaseAll($field$);", {{"field", f.name}});
      }
    }
    p.Line("}");
    p.Line("");
  }
  p.Lines(R"(int $name$::Size() const { return static_cast<int>(ByteSize()); }

::tovu::base::Result<int> $name$::MarshalTo(uint8_t* buf, size_t len) const {
  const size_t n = ByteSize();
  if (len < n) return ::tovu::base::Fail(::tovu::record::wire::ShortBufferError(kFullName, len, n));
  ::tovu::base::Error err;
  EncodeBackwards(buf + n, err);
  if (err) return ::tovu::base::Fail(err);
  return static_cast<int>(n);
}

::tovu::base::Result<::tovu::base::Bytes> $name$::Marshal() const {
  const size_t n = ByteSize();
  if (n == 0) return ::tovu::base::Bytes();
  uint8_t* buf = nullptr;
  ::tovu::base::Bytes out = ::tovu::base::Bytes::Allocate(n, buf);
  ::tovu::base::Error err;
  EncodeBackwards(buf + n, err);
  if (err) return ::tovu::base::Fail(err);
  return out;
}

::tovu::base::Error $name$::Unmarshal(::tovu::base::ByteView data) {
  const uint8_t* p = data.data();
  const uint8_t* end = p + data.size();$items_decl$
  return DecodeFrom(p, end$items_arg$);
}

$unmarshal_shared$void $name$::Reset() { *this = $name$(); }

std::unique_ptr<::tovu::record::Message> $name$::New() const { return std::make_unique<$name$>(); }

::tovu::record::DescriptorInfo $name$::Descriptor() {
  static constexpr int kPath[] = {$path$};
  return {kFileDescriptor, kPath};
}
)",
          v);
  p.Line("");
}

void EmitNullSafeGetters(const Record& r, Printer& p) {
  for (const Field& f : r.fields) {
    if (!f.has_getter()) continue;
    std::string null_value = NullValue(f);
    std::string ret;
    switch (f.presence) {
      case Presence::kRepeated:
      case Presence::kOptional:
        ret = "const " + f.member_type + "&";
        break;
      case Presence::kAlways:
        ret = f.member_type;
        break;
      case Presence::kImplicit:
        ret = null_value.empty() ? "const " + f.member_type + "&" : f.member_type;
    }
    const Vars v = {{"ret", ret}, {"field", f.name}, {"name", r.cpp_name}, {"type", f.member_type},
                    {"null", null_value}};
    if (null_value.empty()) {
      p.Lines(R"($ret$ Get$field$(const $name$* r) {
  static const $type$ kNone;
  return r != nullptr ? r->$field$ : kNone;
}
)",
              v);
    } else {
      p.Lines(R"($ret$ Get$field$(const $name$* r) { return r != nullptr ? r->$field$ : $null$; }
)",
              v);
    }
  }
}

void EmitRegistration(const FileModel& f, Printer& p) {
  p.Line("::tovu::base::Error Register$s$Schema() {", {{"s", std::string(f.config->suffix)}});
  p.Indent();
  for (const Record* r : f.records) {
    p.Line("::tovu::record::RegisterMessage($full$, []() -> std::unique_ptr<::tovu::record::Message> {",
           {{"full", CppString(r->full_name)}});
    p.Line("  return std::make_unique<$name$>();", {{"name", r->cpp_name}});
    p.Line("});");
  }
  for (const Enum* e : f.enums) {
    p.Line("if (::tovu::base::Error err = ::tovu::record::RegisterEnum($full$, &$name$_name, &$name$_value)) return err;",
           {{"full", CppString(e->full_name)}, {"name", e->cpp_name}});
  }
  p.Line("::tovu::record::RegisterFile($file$, kFileDescriptor);", {{"file", CppString(f.file->name())}});
  p.Line("return nullptr;");
  p.Outdent();
  p.Line("}");
}

}  // namespace

std::string EmitSource(const FileModel& f) {
  Printer p;
  const std::string ns(f.config->cpp_namespace);
  const std::string suffix(f.config->suffix);
  p.Line("// Generated by protoc-gen-tovu from $file$. Do not edit.", {{"file", f.file->name()}});
  p.Line("#include \"$h$\"", {{"h", f.header_path}});
  p.Line("");
  p.Line("#include <cstring>");
  p.Line("");
  for (const char* inc : {"record/json_writer.h", "record/record_json.h", "record/registry.h", "base/format.h"}) {
    p.Line("#include \"$i$\"", {{"i", inc}});
  }
  p.Line("");
  p.Line("namespace $ns$ {", {{"ns", ns}});
  p.Line("");
  p.Lines(R"(const ::tovu::base::Error ErrInvalidLength$s$ =
    ::tovu::base::Error::New("proto: negative length found during unmarshaling");
const ::tovu::base::Error ErrIntOverflow$s$ = ::tovu::base::Error::New("proto: integer overflow");

)",
          {{"s", suffix}});
  p.Line("namespace {");
  p.Line("");
  p.Line("const ::tovu::record::wire::ErrorSet k$s$Errors{&ErrInvalidLength$s$, &ErrIntOverflow$s$};", {{"s", suffix}});
  p.Line("");
  EmitDescriptorBytes(f, p);
  p.Line("}  // namespace");
  p.Line("");
  p.Lines(R"(::tovu::base::Result<int64_t> skip$s$(::tovu::base::ByteView data) {
  const uint8_t* next = nullptr;
  ::tovu::record::wire::Status s =
      ::tovu::record::wire::Skip(data.data(), data.data() + data.size(), next, $rule$);
  if (s != ::tovu::record::wire::Status::kOk) return ::tovu::base::Fail(::tovu::record::wire::ToError(s, k$s$Errors));
  return static_cast<int64_t>(next - data.data());
}

)",
          {{"s", suffix}, {"rule", f.skip_rule}});
  for (const Enum* e : f.enums) EmitEnumFunctions(*e, p);
  for (const Record* r : f.records) {
    p.Line("// ---- $full$ ----", {{"full", r->full_name}});
    p.Line("");
    EmitMessageMembers(*r, p);
    EmitCodec(f, *r, p);
    if (!r->own_json) EmitJSON(f, *r, p);
    EmitText(f, *r, p);
    EmitEqual(f, *r, p);
    EmitNullSafeGetters(*r, p);
    p.Line("");
  }
  EmitRegistration(f, p);
  p.Line("");
  p.Line("}  // namespace $ns$", {{"ns", ns}});
  return p.str();
}

}  // namespace tovu::codegen
