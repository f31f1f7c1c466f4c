// Emits the header of a schema file: enumerations with their tables and text
// operations, the record structures with their members and accessors, and the
// null-safe getter functions.
#include "codegen/model.h"
#include "codegen/printer.h"

namespace tovu::codegen {

namespace {

// The getter's return type, or empty when the field has no getter.
std::string GetterType(const Field& f) {
  if (!f.has_getter()) return "";
  switch (f.presence) {
    case Presence::kRepeated:
    case Presence::kOptional:
      return "const " + f.member_type + "&";
    case Presence::kAlways:
      return f.member_type;  // a copy of the embedded record or time
    case Presence::kImplicit:
      if (f.type == ValueType::kString || f.type == ValueType::kBytes) return "const " + f.member_type + "&";
      return f.member_type;
  }
  return "";
}

void EmitEnum(const Enum& e, Printer& p) {
  p.Line("enum class $name$ : int32_t {", {{"name", e.cpp_name}});
  p.Indent();
  for (const EnumValueModel& v : e.values) {
    p.Line("$v$ = $n$,", {{"v", v.name}, {"n", std::to_string(v.number)}});
  }
  p.Outdent();
  p.Line("};");
  p.Line("inline constexpr ::tovu::record::EnumValue k$name$_values[] = {", {{"name", e.cpp_name}});
  p.Indent();
  for (const EnumValueModel& v : e.values) {
    p.Line("{$n$, $s$},", {{"n", std::to_string(v.number)}, {"s", CppString(v.name)}});
  }
  p.Outdent();
  p.Line("};");
  p.Line("inline constexpr ::tovu::record::EnumNameTable $name$_name{k$name$_values};", {{"name", e.cpp_name}});
  p.Line("inline constexpr ::tovu::record::EnumValueTable $name$_value{k$name$_values};", {{"name", e.cpp_name}});
  p.Line("// The value's name, or its decimal number when it has none.");
  p.Line("std::string ToString($name$ v);", {{"name", e.cpp_name}});
  p.Line("::tovu::record::DescriptorInfo EnumDescriptor($name$);", {{"name", e.cpp_name}});
  if (e.text_ops) {
    p.Line("// The name; \"Invalid $name$ value: %v\" for a number without one.", {{"name", e.cpp_name}});
    p.Line("::tovu::base::Result<std::string> MarshalText($name$ v);", {{"name", e.cpp_name}});
    p.Line("// Reads a name regardless of letter case; \"Invalid $name$: \" and the text", {{"name", e.cpp_name}});
    p.Line("// otherwise, leaving *v as it was.");
    p.Line("::tovu::base::Error UnmarshalText(std::string_view text, $name$* v);", {{"name", e.cpp_name}});
  }
  p.Line("");
}

void EmitRecord(const FileModel& f, const Record& r, Printer& p) {
  const Vars names = {{"name", r.cpp_name}};
  if (r.d->containing_type() == nullptr) {
    p.Line("// $full$", {{"full", r.full_name}});
  } else {
    p.Line("// $full$ (nested in $outer$)", {{"full", r.full_name}, {"outer", r.d->containing_type()->full_name()}});
  }
  p.Line("struct $name$ final : ::tovu::record::Message {", names);
  p.Indent();
  p.Line("static constexpr std::string_view kFullName = $s$;", {{"s", CppString(r.full_name)}});
  p.Line("static constexpr std::string_view kTypeName = $s$;", {{"s", CppString(r.type_name)}});
  p.Line("");
  for (const Field& fl : r.fields) {
    p.Line("$type$ $name${};", {{"type", fl.member_type}, {"name", fl.name}});
  }
  if (!r.fields.empty()) p.Line("");
  if (r.lists_items) {
    p.Line("$name$() = default;", names);
    p.Line("$name$(const $name$&) = default;", names);
    p.Line("$name$($name$&&) = default;", names);
    p.Line("$name$& operator=(const $name$&) = default;", names);
    p.Line("$name$& operator=($name$&&) = default;", names);
    p.Line("// Gives up the items' references a run of neighbours at a time.");
    p.Line("~$name$() override;", names);
    p.Line("");
  }
  p.Lines(R"(int Size() const override;
::tovu::base::Result<int> MarshalTo(uint8_t* buf, size_t len) const override;
::tovu::base::Result<::tovu::base::Bytes> Marshal() const override;
::tovu::base::Error Unmarshal(::tovu::base::ByteView data) override;
void Reset() override;
std::string_view FullName() const override { return kFullName; }
::tovu::base::Error MarshalJSONTo(std::string& out, const ::tovu::record::JSONWriter& writer) const override;
::tovu::base::Error UnmarshalJSONFrom(const ::tovu::base::json::Value& value) override;
std::unique_ptr<::tovu::record::Message> New() const override;

// The schema file's descriptor and this record's path in it.
static ::tovu::record::DescriptorInfo Descriptor();
)");
  if (r.holds_items) p.Line("::tovu::base::Error UnmarshalShared(const ::tovu::base::Bytes& data) override;");
  bool any_getter = false;
  for (const Field& fl : r.fields) {
    std::string type = GetterType(fl);
    if (type.empty()) continue;
    any_getter = true;
    p.Line("$type$ Get$name$() const { return $name$; }", {{"type", type}, {"name", fl.name}});
  }
  if (any_getter) p.Line("");
  for (const std::string& extra : r.extra_members) {
    p.Lines(extra);
    p.Line("");
  }
  EmitTextDeclarations(r, p);
  p.Line("");
  p.Line("// Used by the records that embed this one. EncodeBackwards writes the");
  p.Line("// ByteSize() bytes of the encoding just before `end` and returns their start");
  p.Line("// (nullptr and err set on failure).");
  p.Line("size_t ByteSize() const;");
  p.Line("uint8_t* EncodeBackwards(uint8_t* end, ::tovu::base::Error& err) const;");
  if (r.holds_items) {
    p.Line("::tovu::base::Error DecodeFrom(const uint8_t* p, const uint8_t* end, ::tovu::record::wire::ItemSource& items);");
  } else {
    p.Line("::tovu::base::Error DecodeFrom(const uint8_t* p, const uint8_t* end);");
  }
  p.Outdent();
  p.Line("};");
  // Null-safe getters.
  for (const Field& fl : r.fields) {
    std::string type = GetterType(fl);
    if (type.empty()) continue;
    p.Line("$type$ Get$field$(const $name$* r);", {{"type", type}, {"field", fl.name}, {"name", r.cpp_name}});
  }
  p.Line("");
  (void)f;
}

}  // namespace

std::string EmitHeader(const FileModel& f) {
  Printer p;
  const std::string ns(f.config->cpp_namespace);
  p.Line("// Generated by protoc-gen-tovu from $file$. Do not edit.", {{"file", f.file->name()}});
  p.Line("//");
  p.Line("// Records of protocol package \"$pkg$\": plain structures with public fields, their", {{"pkg", f.file->package()}});
  p.Line("// binary and JSON forms, text forms, comparisons and accessors; see");
  p.Line("// record/message.h and record/record_text.h for the contracts.");
  p.Line("// Thread safety: records are values; see record/message.h.");
  p.Line("#pragma once");
  p.Line("");
  for (const char* inc : {"<cstddef>", "<cstdint>", "<memory>", "<optional>", "<string>", "<string_view>", "<vector>"}) {
    p.Line("#include $i$", {{"i", inc}});
  }
  p.Line("");
  for (const char* inc : {"record/checksum.h", "record/enum.h", "record/item.h", "record/json_writer.h", "record/message.h",
                          "record/record_text.h", "record/uuid.h", "record/wire.h",
                          "base/bytes.h", "base/error.h", "base/json.h", "base/result.h", "base/time.h"}) {
    p.Line("#include \"$i$\"", {{"i", inc}});
  }
  for (const std::string& imp : f.imports) p.Line("#include \"$i$\"", {{"i", imp}});
  p.Line("");
  p.Line("namespace $ns$ {", {{"ns", ns}});
  p.Line("");
  {
    const Vars s = {{"s", std::string(f.config->suffix)}};
    p.Line("// Decoder error values of this schema (the end of input is ::tovu::record::ErrUnexpectedEOF).");
    p.Line("extern const ::tovu::base::Error ErrInvalidLength$s$;", s);
    p.Line("extern const ::tovu::base::Error ErrIntOverflow$s$;", s);
    p.Line("// The number of bytes of the field whose key starts at data[0].");
    p.Line("::tovu::base::Result<int64_t> skip$s$(::tovu::base::ByteView data);", s);
    p.Line("// Writes the varint of v at buf[pos] and returns the position just after it.");
    p.Line("inline size_t encodeVarint$s$(uint8_t* buf, size_t pos, uint64_t v) {", s);
    p.Line("  return static_cast<size_t>(::tovu::record::wire::WriteVarint(buf + pos, v) - buf);");
    p.Line("}");
    p.Line("// The length of the varint of v in bytes (1 to 10).");
    p.Line("inline int sov$s$(uint64_t v) { return static_cast<int>(::tovu::record::wire::VarintSize(v)); }", s);
    p.Line("");
  }
  for (const Enum* e : f.enums) EmitEnum(*e, p);
  for (const Record* r : f.definition_order) p.Line("struct $name$;", {{"name", r->cpp_name}});
  p.Line("");
  for (const Record* r : f.definition_order) EmitRecord(f, *r, p);
  p.Line("// Registers the records, enumerations and file of this schema (called once,");
  p.Line("// by the schema start-up function, after the schemas this one imports).");
  p.Line("::tovu::base::Error Register$s$Schema();", {{"s", std::string(f.config->suffix)}});
  p.Line("");
  p.Line("}  // namespace $ns$", {{"ns", ns}});
  return p.str();
}

}  // namespace tovu::codegen
