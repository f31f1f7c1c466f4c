// Emits the JSON form of a record (the proto3 mapping): the writer, fields in
// declaration order under their JSON names, always-present fields always and
// the others only when not zero; the reader, which accepts the JSON name and
// the schema name of each field (the JSON name wins) and refuses other keys.
#include "codegen/model.h"
#include "codegen/printer.h"

namespace tovu::codegen {

namespace {

// Appends one value `x` of the field's element type.
void EmitWriteValue(const Field& f, const std::string& x, Printer& p) {
  // Writes the bare value; the key, brackets and commas are EmitWriter's work. Only times and
  // embedded records can fail, and the generated code then returns at once, leaving the text
  // written so far in `out`.
  const Vars v = {{"x", x}};
  switch (f.type) {
    case ValueType::kUUID:
      p.Line("rj::AppendUUID(out, $x$);", v);
      break;
    case ValueType::kTime:
      p.Line("if (::tovu::base::Error e = rj::AppendTime(out, $x$)) return e;", v);
      break;
    case ValueType::kRecord:
      p.Line("if (::tovu::base::Error e = $x$.MarshalJSONTo(out, writer)) return e;", v);
      break;
    case ValueType::kString:
      p.Line("::tovu::base::json::AppendString(out, $x$);", v);
      break;
    case ValueType::kBytes:
    case ValueType::kItem:
      p.Line("rj::AppendBytes(out, $x$.view());", v);
      break;
    case ValueType::kEnum:
      // The writer gets the number together with the enumeration's _name table, which the
      // generated header defines.
      p.Line("rj::AppendEnum(out, static_cast<int32_t>($x$), $e$_name);", {{"x", x}, {"e", f.enumeration->qualified}});
      break;
    case ValueType::kUint64:
      p.Line("rj::AppendUint64(out, $x$);", v);
      break;
    case ValueType::kInt64:
      p.Line("rj::AppendInt64(out, $x$);", v);
      break;
    case ValueType::kUint32:
      p.Line("rj::AppendUint32(out, $x$);", v);
      break;
    case ValueType::kInt32:
      p.Line("rj::AppendInt32(out, $x$);", v);
      break;
    case ValueType::kChecksum:
      p.Line("rj::AppendUint32(out, $x$.Value());", v);
      break;
    case ValueType::kBool:
      p.Line("rj::AppendBool(out, $x$);", v);
      break;
  }
}

// The result is a C++ condition for the generated code, such as "!Name.empty()" for a list called
// Name. An empty result means that no condition is wanted.
std::string PresentTest(const Field& f) {
  switch (f.presence) {
    case Presence::kAlways:
      return "";
    case Presence::kOptional:
      return f.name;
    case Presence::kRepeated:
      return "!" + f.name + ".empty()";
    case Presence::kImplicit:
      switch (f.type) {
        case ValueType::kString:
        case ValueType::kBytes:
          return "!" + f.name + ".empty()";
        case ValueType::kEnum:
          return "static_cast<int32_t>(" + f.name + ") != 0";
        case ValueType::kChecksum:
          return f.name + ".Value() != 0";
        case ValueType::kBool:
          return f.name;
        default:
          return f.name + " != 0";
      }
  }
  return "";
}

void EmitWriter(const Record& r, Printer& p) {
  p.Line("::tovu::base::Error $name$::MarshalJSONTo(std::string& out, const ::tovu::record::JSONWriter& writer) const {",
         {{"name", r.cpp_name}});
  p.Indent();
  p.Line("namespace rj = ::tovu::record::record_json;");
  // Only embedded records receive the writer. Without one the parameter would be unused in the
  // generated function, hence the cast to void.
  bool uses_writer = false;
  for (const Field& f : r.fields) uses_writer |= f.type == ValueType::kRecord;
  if (!uses_writer) p.Line("(void)writer;");
  // Which field comes first is known only at run time, since earlier ones may be left out, so the
  // generated code carries this flag from key to key. A record without fields has no use for it.
  if (!r.fields.empty()) p.Line("bool first = true;");
  p.Line("out.push_back('{');");
  for (const Field& f : r.fields) {
    const std::string test = PresentTest(f);
    // Quotes and colon are joined to the name at generation time, so a field with the JSON name id
    // gets the fixed text "id": and the running code has nothing to build.
    const Vars v = {{"key", CppString("\"" + f.json_name + "\":")}, {"test", test}, {"f", f.name}};
    if (!test.empty()) {
      p.Line("if ($test$) {", v);
      p.Indent();
    }
    p.Line("rj::AppendKey(out, first, $key$);", v);
    if (f.repeated()) {
      p.Line("out.push_back('[');");
      p.Line("for (size_t i = 0; i < $f$.size(); ++i) {", v);
      p.Indent();
      // The comma goes in front of every element but the first, so none trails before the closing
      // bracket.
      p.Line("if (i != 0) out.push_back(',');");
      EmitWriteValue(f, f.name + "[i]", p);
      p.Outdent();
      p.Line("}");
      p.Line("out.push_back(']');");
    } else if (f.optional()) {
      // Dereferencing is fine here because the surrounding test has already checked that the
      // optional holds a value.
      EmitWriteValue(f, "(*" + f.name + ")", p);
    } else {
      EmitWriteValue(f, f.name, p);
    }
    if (!test.empty()) {
      p.Outdent();
      p.Line("}");
    }
  }
  p.Line("out.push_back('}');");
  p.Line("return nullptr;");
  p.Outdent();
  p.Line("}");
  p.Line("");
}

// Reads the JSON value `src` (a const json::Value&) into `target`, an lvalue of
// the field's element type.
void EmitReadValue(const Field& f, const std::string& src, const std::string& target, Printer& p) {
  // Error messages get the JSON name of the field, even when the input used its schema name.
  const Vars v = {{"src", src}, {"t", target}, {"field", CppString(f.json_name)}};
  switch (f.type) {
    case ValueType::kUUID:
      p.Line("if (::tovu::base::Error e = rj::ReadUUID($src$, $field$, &$t$)) return e;", v);
      break;
    case ValueType::kTime:
      p.Line("if (::tovu::base::Error e = rj::ReadTime($src$, $field$, &$t$)) return e;", v);
      break;
    case ValueType::kRecord:
      p.Line("if (::tovu::base::Error e = $t$.UnmarshalJSONFrom($src$)) return e;", v);
      break;
    case ValueType::kString:
      p.Line("if (::tovu::base::Error e = rj::ReadString($src$, $field$, &$t$)) return e;", v);
      break;
    case ValueType::kBytes:
    case ValueType::kItem:
      p.Line("if (::tovu::base::Error e = rj::ReadBytes($src$, $field$, &$t$)) return e;", v);
      break;
    case ValueType::kEnum:
      // The number is read into a local and then cast, as the target has the enumeration's own
      // type. The braces keep `number` from clashing when a record reads several such fields.
      p.Line("{");
      p.Line("  int32_t number = 0;");
      p.Line("  if (::tovu::base::Error e = rj::ReadEnum($src$, $field$, $ename$, $e$_value, &number)) return e;",
             {{"src", src}, {"field", CppString(f.json_name)}, {"ename", CppString(f.enumeration->full_name)},
              {"e", f.enumeration->qualified}});
      p.Line("  $t$ = static_cast<$type$>(number);", {{"t", target}, {"type", f.elem_type}});
      p.Line("}");
      break;
    case ValueType::kUint64:
      p.Line("if (::tovu::base::Error e = rj::ReadUint64($src$, $field$, &$t$)) return e;", v);
      break;
    case ValueType::kInt64:
      p.Line("if (::tovu::base::Error e = rj::ReadInt64($src$, $field$, &$t$)) return e;", v);
      break;
    case ValueType::kUint32:
      p.Line("if (::tovu::base::Error e = rj::ReadUint32($src$, $field$, &$t$)) return e;", v);
      break;
    case ValueType::kInt32:
      p.Line("if (::tovu::base::Error e = rj::ReadInt32($src$, $field$, &$t$)) return e;", v);
      break;
    case ValueType::kChecksum:
      p.Line("{");
      p.Line("  uint32_t number = 0;");
      p.Line("  if (::tovu::base::Error e = rj::ReadUint32($src$, $field$, &number)) return e;", v);
      p.Line("  $t$ = ::tovu::record::Checksum(number);", v);
      p.Line("}");
      break;
    case ValueType::kBool:
      p.Line("{");
      p.Line("  bool b = false;");
      p.Line("  if (::tovu::base::Error e = rj::ReadBool($src$, $field$, &b)) return e;", v);
      p.Line("  $t$ = b;", v);
      p.Line("}");
      break;
  }
}

// The generated reader works in two passes: it first notes where each field's value is, then reads
// the values in declaration order. The order of keys in the input therefore does not matter, and
// the preference for the JSON name can be settled per field.
void EmitReader(const Record& r, Printer& p) {
  p.Line("::tovu::base::Error $name$::UnmarshalJSONFrom(const ::tovu::base::json::Value& value) {",
         {{"name", r.cpp_name}});
  p.Indent();
  p.Line("namespace json = ::tovu::base::json;");
  p.Line("namespace rj = ::tovu::record::record_json;");
  // A null leaves the record as it was and is not an error.
  p.Line("if (value.kind == json::Kind::Null) return nullptr;");
  p.Line("if (value.kind != json::Kind::Object) return rj::NotAnObject(value, kTypeName);");
  const size_t n = r.fields.size();
  // Handled apart because the general form would break: arrays of size zero are not valid C++, and
  // the chain of key tests would begin with an else.
  if (n == 0) {
    p.Line("if (!value.members.empty()) return rj::UnknownField(value.members.front().first, kTypeName);");
    p.Line("return nullptr;");
    p.Outdent();
    p.Line("}");
    p.Line("");
    return;
  }
  p.Line("// Per field: the value under its JSON name, and under its schema name.");
  // All entries start as null pointers, which later means that the key was absent. The pointers
  // refer into `value`, which stays unchanged during the call.
  p.Line("const json::Value* by_json[$n$] = {};", {{"n", std::to_string(n)}});
  p.Line("const json::Value* by_schema[$n$] = {};", {{"n", std::to_string(n)}});
  p.Line("for (const auto& [key, v] : value.members) {");
  p.Indent();
  bool first = true;
  for (size_t i = 0; i < n; ++i) {
    const Field& f = r.fields[i];
    // The first field opens the chain with a plain "if"; each later one closes the block before it
    // and continues with "else if".
    const Vars v = {{"else", first ? "" : "} else "},
                    {"json", CppString(f.json_name)},
                    {"schema", CppString(f.proto_name)},
                    {"i", std::to_string(i)}};
    p.Line("$else$if (key == $json$) {", v);
    // When a key occurs twice in the input, the later value replaces the earlier one.
    p.Line("  by_json[$i$] = &v;", v);
    first = false;
    // With equal names a second test could never match. With fooBar and foo_bar, both keys are
    // accepted, each with its own slot.
    if (f.proto_name != f.json_name) {
      p.Line("} else if (key == $schema$) {", v);
      p.Line("  by_schema[$i$] = &v;", v);
    }
  }
  // Unknown keys are refused during this first pass, before any field has been assigned, so the
  // record is still untouched when that error is returned.
  p.Line("} else {");
  p.Line("  return rj::UnknownField(key, kTypeName);");
  p.Line("}");
  p.Outdent();
  p.Line("}");
  for (size_t i = 0; i < n; ++i) {
    const Field& f = r.fields[i];
    const Vars v = {{"i", std::to_string(i)}, {"f", f.name}, {"field", CppString(f.json_name)},
                    {"elem", f.elem_type}};
    p.Line("if (const json::Value* v = by_json[$i$] != nullptr ? by_json[$i$] : by_schema[$i$]) {", v);
    p.Indent();
    // Identifiers read every value, null included, through their own JSON form.
    const bool null_leaves = !(f.type == ValueType::kUUID && f.presence == Presence::kAlways);
    // A null value normally leaves the field as it is, so the reading code is wrapped in a test.
    // An always-present identifier gets no such test and has its reader called with the null.
    if (null_leaves) p.Line("if (v->kind != json::Kind::Null) {");
    if (null_leaves) p.Indent();
    if (f.repeated()) {
      // Elements are added to what the list already holds: reading three into a list of two leaves
      // five.
      p.Line("if (v->kind != json::Kind::Array) return rj::NotAnArray(*v, $field$);", v);
      p.Line("for (const json::Value& el : v->elements) {");
      p.Indent();
      // A null element becomes a default one, so the list keeps its length and positions.
      // Identifier elements go to their own reader even when null.
      if (f.type != ValueType::kUUID) {
        p.Line("if (el.kind == json::Kind::Null) {");
        p.Line("  $f$.emplace_back();", v);
        p.Line("  continue;");
        p.Line("}");
      }
      // An embedded record is read in place, so it is already in the list if reading it fails. The
      // other types are read into a local first and added only on success.
      if (f.type == ValueType::kRecord) {
        p.Line("auto& elem = $f$.emplace_back();", v);
        EmitReadValue(f, "el", "elem", p);
      } else if (f.type == ValueType::kBool) {
        // std::vector<bool> has no element references.
        p.Line("bool elem = false;");
        EmitReadValue(f, "el", "elem", p);
        p.Line("$f$.push_back(elem);", v);
      } else {
        p.Line("$elem$ elem{};", v);
        EmitReadValue(f, "el", "elem", p);
        p.Line("$f$.push_back(std::move(elem));", v);
      }
      p.Outdent();
      p.Line("}");
    } else if (f.optional()) {
      // An optional record that is already present is read into, so its other fields survive.
      // Other types are read into a fresh value and assigned afterwards, so a failure leaves the
      // old one in place.
      if (f.type == ValueType::kRecord) {
        p.Line("if (!$f$) $f$.emplace();", v);
        EmitReadValue(f, "*v", "(*" + f.name + ")", p);
      } else {
        p.Line("$elem$ x{};", v);
        EmitReadValue(f, "*v", "x", p);
        p.Line("$f$ = std::move(x);", v);
      }
    } else {
      // Single values are read straight into the member. If a later field fails, the ones read
      // before it keep their new values.
      EmitReadValue(f, "*v", f.name, p);
    }
    if (null_leaves) {
      p.Outdent();
      p.Line("}");
    }
    p.Outdent();
    p.Line("}");
  }
  p.Line("return nullptr;");
  p.Outdent();
  p.Line("}");
  p.Line("");
}

}  // namespace

void EmitJSON(const FileModel& f, const Record& r, Printer& p) {
  (void)f;
  EmitWriter(r, p);
  EmitReader(r, p);
}

}  // namespace tovu::codegen
