// Emits the text forms of a record: the one-line text form (fields in
// field-number order, "&Name{Field:value,...}"), the plain value form of a
// record held by value in a list ("{value value}", declaration order), the
// debugging form (declaration order, one field per line, values in the
// debugging literal notation), and the member declarations of all text forms
// and comparisons. Credential fields print the mask; embedded records of
// another schema print their schema's package before their name.
#include "codegen/model.h"
#include "codegen/printer.h"

namespace tovu::codegen {

namespace {

// Prints the C++ member functions that format one record, so strings such as x and out here are
// expressions of the generated code, not values. EmitText is the entry for the definitions: it
// walks the fields once per form, EmitFieldText settles lists and absent values, and ElementText
// gives the statement for one value. It then calls EmitTextBound, which sizes the buffer of the
// one-line form, and EmitDebug, which goes through EmitFieldDebug and ElementDebug.
// EmitTextDeclarations prints the matching declarations, so a changed signature must change in
// both places. ElementBound mirrors ElementText kind by kind, and the two must be kept in step.
std::string EnumTable(const Field& f) { return f.enumeration->qualified + "_name"; }

// The prefix comes from the schema that declares the enumeration, not from the schema of the
// record that uses it.
std::string EnumTypeName(const Enum& e) { return std::string(e.config->type_prefix) + "." + e.cpp_name; }

// The debugging notation's type name of a list of values of f's kind.
std::string ListTypeName(const Field& f) {
  // There is no default case, so a compiler with switch warnings on can point at a new ValueType.
  // The record case writes "[]*" because the elements are printed with a leading '&': a list of T
  // reads "[]*T{&T{...}, &T{...}}".
  switch (f.type) {
    case ValueType::kUUID: return "[]api.UUID";
    case ValueType::kItem: return "[]api.Item";
    case ValueType::kBytes: return "[][]byte";
    case ValueType::kString: return "[]string";
    case ValueType::kBool: return "[]bool";
    case ValueType::kEnum: return "[]" + EnumTypeName(*f.enumeration);
    case ValueType::kUint64: return "[]uint64";
    case ValueType::kUint32: return "[]uint32";
    case ValueType::kInt64: return "[]int64";
    case ValueType::kInt32: return "[]int32";
    case ValueType::kChecksum: return "[]api.Checksum";
    case ValueType::kTime: return "[]time.Time";
    case ValueType::kRecord: return "[]*" + f.record->type_name;
  }
  return "";
}

// The statement that appends the debugging literal of the scalar value x.
std::string ElementDebug(const Field& f, const std::string& x) {
  // x is pasted unchanged, and some cases append ".view()" or ".Value()" to it, so a dereference
  // must arrive in parentheses, as "(*name)". Enumerations appear here as their number, while
  // ElementText hands them to AppendEnum together with their name table.
  switch (f.type) {
    case ValueType::kUUID: return "rt::AppendUUIDLiteral(out, " + x + ");";
    case ValueType::kTime: return "rt::AppendTimeLiteral(out, " + x + ");";
    case ValueType::kString: return "rt::AppendStringLiteral(out, " + x + ");";
    case ValueType::kItem: return "rt::AppendByteLiteral(out, \"api.Item\", " + x + ".view());";
    case ValueType::kBytes: return "rt::AppendByteLiteral(out, \"[]byte\", " + x + ".view());";
    case ValueType::kEnum: return "rt::AppendInt(out, static_cast<int32_t>(" + x + "));";
    case ValueType::kUint64:
    case ValueType::kUint32: return "rt::AppendHex(out, " + x + ");";
    case ValueType::kChecksum: return "rt::AppendHex(out, " + x + ".Value());";
    case ValueType::kInt64:
    case ValueType::kInt32: return "rt::AppendInt(out, " + x + ");";
    case ValueType::kBool: return "rt::AppendBool(out, " + x + ");";
    case ValueType::kRecord: return "out += '&';\n" + x + ".AppendDebugBody(out);";
  }
  return "";
}

// Prints the code for one "Name: value,\n" entry. The order of the tests matters: credentials
// leave first, then records, and what remains is a scalar kind whose key is printed whether or not
// it holds a value.
void EmitFieldDebug(const Field& f, Printer& p) {
  const Vars v = {{"f", f.name}, {"key", CppString(f.name + ": ")}, {"list", CppString(ListTypeName(f))}};
  // Tested before presence or size, so an unset, an empty and a repeated credential all print the
  // same single mask and reveal nothing about what is stored.
  if (f.credential) {
    p.Line("out += $key$;", v);
    p.Line("out += rt::kMask;");
    p.Line("out += \",\\n\";");
    return;
  }
  if (f.type == ValueType::kRecord) {
    // An absent record leaves out the whole entry, key included, unlike an absent scalar below,
    // which prints a typed nil.
    if (f.optional()) {
      p.Line("if ($f$) {", v);
      p.Line("  out += $key$;", v);
      p.Line("  out += '&';");
      p.Line("  $f$->AppendDebugBody(out);", v);
      p.Line("  out += \",\\n\";");
      p.Line("}");
    } else if (f.repeated()) {
      // The key is inside the condition, so an empty list of records leaves no trace in the
      // output.
      p.Line("if (!$f$.empty()) {", v);
      p.Indent();
      p.Line("out += $key$;", v);
      p.Line("out += $s$;", {{"s", CppString(ListTypeName(f) + "{")}});
      p.Line("for (size_t i = 0; i < $f$.size(); ++i) {", v);
      p.Line("  if (i != 0) out += \", \";");
      p.Line("  out += '&';");
      p.Line("  $f$[i].AppendDebugBody(out);", v);
      p.Line("}");
      p.Line("out += \"},\\n\";");
      p.Outdent();
      p.Line("}");
    } else {
      // No '&' here: the record is held by value, and AppendDebugBody starts directly with the
      // type name.
      p.Line("out += $key$;", v);
      p.Line("$f$.AppendDebugBody(out);", v);
      p.Line("out += \",\\n\";");
    }
    return;
  }
  p.Line("out += $key$;", v);
  if (f.repeated()) {
    p.Line("if ($f$.empty()) {", v);
    // An empty list prints as a typed nil, for example "Tags: []string(nil),".
    p.Line("  out += $s$;", {{"s", CppString(ListTypeName(f) + "(nil)")}});
    p.Line("} else {");
    p.Indent();
    p.Line("out += $s$;", {{"s", CppString(ListTypeName(f) + "{")}});
    p.Line("for (size_t i = 0; i < $f$.size(); ++i) {", v);
    p.Line("  if (i != 0) out += \", \";");
    p.Lines("  " + ElementDebug(f, f.name + "[i]"));
    p.Line("}");
    p.Line("out += '}';");
    p.Outdent();
    p.Line("}");
  } else if (f.optional()) {
    // A kind other than kUUID takes the time name, so this line relies on UUIDs and times being
    // the optional scalars. The '&' printed for a present value goes with the pointer type named
    // here.
    const std::string none = f.type == ValueType::kUUID ? "(*api.UUID)(nil)" : "(*time.Time)(nil)";
    p.Line("if ($f$) {", v);
    p.Line("  out += '&';");
    p.Lines("  " + ElementDebug(f, "(*" + f.name + ")"));
    p.Line("} else {");
    p.Line("  out += $s$;", {{"s", CppString(none)}});
    p.Line("}");
  } else if (f.type == ValueType::kBytes) {
    // This test is for kBytes alone; an empty kItem goes through the last branch and straight to
    // AppendByteLiteral.
    p.Line("if ($f$.empty()) {", v);
    p.Line("  out += \"[]byte(nil)\";");
    p.Line("} else {");
    p.Lines("  " + ElementDebug(f, f.name));
    p.Line("}");
  } else {
    p.Lines(ElementDebug(f, f.name));
  }
  p.Line("out += \",\\n\";");
}

// The generated body leaves out the leading '&', so that DebugString and enclosing records can add
// it where the record stands for a pointer.
void EmitDebug(const Record& r, Printer& p) {
  p.Line("void $name$::AppendDebugBody(std::string& out) const {", {{"name", r.cpp_name}});
  p.Indent();
  // Without fields the body makes no rt:: call, so the alias is left out. The two other emitters
  // of bodies follow the same rule.
  if (!r.fields.empty()) p.Line("namespace rt = ::tovu::record::record_text;");
  // The debugging form uses type_name, the name ListTypeName also gives to lists of this record;
  // the one-line form uses cpp_name.
  p.Line("out += $s$;", {{"s", CppString(r.type_name + "{")}});
  for (const Field& f : r.fields) EmitFieldDebug(f, p);
  p.Line("out += '}';");
  p.Outdent();
  p.Line("}");
  p.Line("");
}

}  // namespace

// Returns the statement that appends one value x to the string named by out. line_form matters
// just for a single record held by value, and owner just for telling whether that record belongs
// to another schema.
std::string ElementText(const Record& owner, const Field& f, const std::string& x, const std::string& out,
                        bool line_form) {
  switch (f.type) {
    case ValueType::kUUID: return "rt::AppendUUID(" + out + ", " + x + ");";
    case ValueType::kTime: return "rt::AppendTime(" + out + ", " + x + ");";
    case ValueType::kRecord:
      // List elements look the same in both forms: "&Name{...}" when held by reference, "{...}"
      // otherwise.
      if (f.repeated()) {
        return x + (f.by_reference ? ".AppendText(" : ".AppendValueText(") + out + ");";
      }
      if (f.optional()) return x + ".AppendText(" + out + ");";
      if (!line_form) return x + ".AppendValueText(" + out + ");";
      // AppendTextBody writes the bare name and cannot know who embeds it, so the prefix must be
      // added here. A package "common" and a record Ident give "common.Ident{...}". EmitTextBound
      // counts the prefix under the same condition.
      if (f.record->config != owner.config) {
        // An embedded record of another schema is named with its package.
        return out + " += " + CppString(f.record->d->file()->package() + ".") + ";\n" + x + ".AppendTextBody(" +
               out + ");";
      }
      return x + ".AppendTextBody(" + out + ");";
    case ValueType::kString:
      // The generated statement does not mention x, so neither the value nor its length shows, and
      // an absent optional string is not dereferenced.
      if (f.credential) return out + " += rt::kMask;";
      return out + " += " + x + ";";
    case ValueType::kBytes:
    case ValueType::kItem: return "rt::AppendByteList(" + out + ", " + x + ".view());";
    case ValueType::kEnum:
      return "rt::AppendEnum(" + out + ", static_cast<int32_t>(" + x + "), " + EnumTable(f) + ");";
    case ValueType::kUint64:
    case ValueType::kUint32: return "rt::AppendUint(" + out + ", " + x + ");";
    case ValueType::kChecksum: return "rt::AppendUint(" + out + ", " + x + ".Value());";
    case ValueType::kInt64:
    case ValueType::kInt32: return "rt::AppendInt(" + out + ", " + x + ");";
    case ValueType::kBool: return "rt::AppendBool(" + out + ", " + x + ");";
  }
  return "";
}

// Prints the value of one field without its name or the separator after it, which are left to the
// caller. src is put before the field name to form the expression read.
void EmitFieldText(const Record& owner, const Field& f, const std::string& src, const std::string& out,
                   bool line_form, Printer& p) {
  const std::string x = src + f.name;
  const Vars v = {{"x", x}, {"out", out}};
  // The brackets are printed even for an empty list, which gives "[]"; two elements give "[a b]".
  if (f.repeated()) {
    p.Line("$out$ += '[';", v);
    p.Line("for (size_t i = 0; i < $x$.size(); ++i) {", v);
    p.Line("  if (i != 0) $out$ += ' ';", v);
    p.Lines("  " + ElementText(owner, f, x + "[i]", out, line_form));
    p.Line("}");
    p.Line("$out$ += ']';", v);
  } else if (f.optional() && !f.credential) {
    p.Line("if ($x$) {", v);
    p.Lines("  " + ElementText(owner, f, "(*" + x + ")", out, line_form));
    p.Line("} else {");
    // The inner quotes are needed because the text goes into the generated code as a string
    // literal. An absent record reads nil, another absent value <nil>.
    p.Line("  $out$ += $none$;", {{"out", out}, {"none", f.type == ValueType::kRecord ? "\"nil\"" : "\"<nil>\""}});
    p.Line("}");
  } else {
    p.Lines(ElementText(owner, f, x, out, line_form));
  }
}

namespace {

// The expression bounding the length of the one-line text of the scalar value
// x of f's kind (its other forms are not longer).
std::string ElementBound(const Field& f, const std::string& x) {
  // A bound that is too small costs a reallocation in String(), not a wrong text, but it defeats
  // the single reserve.
  switch (f.type) {
    // 32 hexadecimal digits and 4 hyphens.
    case ValueType::kUUID: return "36";
    case ValueType::kTime: return "rt::TimeTextBound(" + x + ")";
    // The nested bound includes the '&' of its own one-line form, one character more than needed
    // when the record is embedded by value.
    case ValueType::kRecord: return x + ".TextBound()";
    case ValueType::kString: return f.credential ? "rt::kMask.size()" : x + ".size()";
    case ValueType::kBytes:
    case ValueType::kItem: return "rt::ByteListBound(" + x + ".view().size())";
    case ValueType::kEnum:
      return "rt::EnumTextBound(static_cast<int32_t>(" + x + "), " + EnumTable(f) + ")";
    case ValueType::kUint64:
    case ValueType::kUint32:
    case ValueType::kChecksum:
    case ValueType::kInt64:
    // The longest 64-bit values take 20 characters: 18446744073709551615 has 20 digits, and
    // -9223372036854775808 has 19 and a sign.
    case ValueType::kInt32: return "20";
    // The length of "false".
    case ValueType::kBool: return "5";
  }
  return "0";
}

// Whether the bound of every value of f's kind is one number.
bool FixedBound(const Field& f) {
  // EmitTextBound passes an empty expression for the kinds accepted here, so a kind may return
  // true only if ElementBound ignores x for it.
  switch (f.type) {
    case ValueType::kUUID:
    case ValueType::kUint64:
    case ValueType::kUint32:
    case ValueType::kChecksum:
    case ValueType::kInt64:
    case ValueType::kInt32:
    case ValueType::kBool: return true;
    default: return false;
  }
}

// TextBound(): what the one-line form "&Name{Field:value,...}" can take at
// most, the fixed text counted once and each value by its kind (a list by
// its brackets, blanks and elements). The plain value form of the same
// record is shorter.
void EmitTextBound(const Record& r, Printer& p) {
  // For a record Log with a UUID field ID and a string list Tags this starts at 1 + 3 + 2 = 6; ID
  // adds 4, and Tags adds 6 and 2 for its brackets, giving 18. With the tags "a" and "b" the
  // generated code adds 36, then 2 for blanks and 2 for characters: 58, one above the real length
  // of 57.
  size_t fixed = 1 + r.cpp_name.size() + 2;  // "&Name{" and "}"
  for (const Field& f : r.fields) {
    fixed += f.name.size() + 2;  // "Field:" and ","
    // The same condition as in ElementText; the extra 1 is the dot after the package.
    if (f.type == ValueType::kRecord && !f.repeated() && !f.optional() && f.record->config != r.config) {
      fixed += f.record->d->file()->package().size() + 1;
    }
    if (f.repeated()) fixed += 2;
  }
  p.Line("size_t $name$::TextBound() const {", {{"name", r.cpp_name}});
  p.Indent();
  if (!r.fields.empty()) p.Line("namespace rt = ::tovu::record::record_text;");
  p.Line("size_t n = $fixed$;", {{"fixed", std::to_string(fixed)}});
  for (const Field& f : r.fields) {
    const Vars v = {{"x", f.name}};
    if (f.repeated()) {
      if (FixedBound(f)) {
        // The 1 stands for the blank before an element. The first element has none, so a list that
        // is not empty is counted one too high.
        p.Line("n += $x$.size() * (1 + $b$);", {{"x", f.name}, {"b", ElementBound(f, "")}});
      } else {
        p.Line("n += $x$.size();", v);
        p.Line("for (const auto& e : $x$) n += $b$;", {{"x", f.name}, {"b", ElementBound(f, "e")}});
      }
    } else if (f.optional() && !f.credential) {
      // 5 is the length of "<nil>" and also covers "nil". The cast gives the bound one type,
      // whether it is a literal such as 36 or a size_t expression.
      p.Line("n += $x$ ? static_cast<size_t>($b$) : 5;", {{"x", f.name}, {"b", ElementBound(f, "(*" + f.name + ")")}});
    } else {
      p.Line("n += $b$;", {{"b", ElementBound(f, f.name)}});
    }
  }
  p.Line("return n;");
  p.Outdent();
  p.Line("}");
  p.Line("");
}

}  // namespace

// Prints the declarations for the class body; the comments inside the literal are part of the
// generated text. Equal and VerboseEqual each have a plain overload and a template: an argument of
// the record's own type picks the plain one, and other shapes go to record_text. EmitText does not
// define the plain ones.
void EmitTextDeclarations(const Record& r, Printer& p) {
  p.Lines(R"(// ---- Text forms and comparison (see record/record_text.h) ----
// The one-line text form; "nil" for a null record.
std::string String() const override;
static std::string String(const $name$* r);
// The debugging form; "nil" for a null record.
std::string DebugString() const override;
static std::string DebugString(const $name$* r);
// Field-by-field equality in declaration order; allocates nothing.
bool Equal(const $name$& that) const;
// Equality with an argument of any shape (nullptr, a pointer, a value).
template <class T>
bool Equal(const T& that) const { return ::tovu::record::record_text::Equal(this, that); }
template <class T>
static bool Equal(const $name$* self, const T& that) { return ::tovu::record::record_text::Equal(self, that); }
// No error when equal, else one that names the first difference.
::tovu::base::Error VerboseEqual(const $name$& that) const;
template <class T>
::tovu::base::Error VerboseEqual(const T& that) const { return ::tovu::record::record_text::VerboseEqual(this, that); }
template <class T>
static ::tovu::base::Error VerboseEqual(const $name$* self, const T& that) {
  return ::tovu::record::record_text::VerboseEqual(self, that);
}
// Pieces of the forms of enclosing records: "&Name{...}", "Name{...}", the
// plain value form "{...}" and the debugging form without its "&".
void AppendText(std::string& out) const;
void AppendTextBody(std::string& out) const;
void AppendValueText(std::string& out) const;
void AppendDebugBody(std::string& out) const;
// At least the length of the one-line form, reserved once by String().
size_t TextBound() const;
)",
          {{"name", r.cpp_name}});
}

// The forms are layered: String() reserves TextBound() and calls AppendText, which adds '&' to
// AppendTextBody. The static overloads take a pointer and answer "nil" for null, so a null record
// is never dereferenced.
void EmitText(const FileModel& f, const Record& r, Printer& p) {
  (void)f;
  const Vars names = {{"name", r.cpp_name}};
  p.Lines(R"(std::string $name$::String() const {
  std::string out;
  out.reserve(TextBound());
  AppendText(out);
  return out;
}

std::string $name$::String(const $name$* r) { return r != nullptr ? r->String() : std::string("nil"); }

std::string $name$::DebugString() const {
  std::string out;
  out += '&';
  AppendDebugBody(out);
  return out;
}

std::string $name$::DebugString(const $name$* r) { return r != nullptr ? r->DebugString() : std::string("nil"); }

void $name$::AppendText(std::string& out) const {
  out += '&';
  AppendTextBody(out);
}
)",
          names);
  p.Line("");
  // One-line form: field-number order.
  p.Line("void $name$::AppendTextBody(std::string& out) const {", names);
  p.Indent();
  if (!r.fields.empty()) p.Line("namespace rt = ::tovu::record::record_text;");
  p.Line("out += $s$;", {{"s", CppString(r.cpp_name + "{")}});
  // by_number gives the field-number order, while the loops over r.fields follow the declaration.
  // Each field ends with a comma, the last included, so the text closes with ",}" and the bound
  // counts one comma per field.
  for (const Field* fl : r.by_number) {
    p.Line("out += $s$;", {{"s", CppString(fl->name + ":")}});
    EmitFieldText(r, *fl, "", "out", true, p);
    p.Line("out += ',';");
  }
  p.Line("out += '}';");
  p.Outdent();
  p.Line("}");
  p.Line("");
  // Plain value form: declaration order.
  p.Line("void $name$::AppendValueText(std::string& out) const {", names);
  p.Indent();
  if (!r.fields.empty()) p.Line("namespace rt = ::tovu::record::record_text;");
  p.Line("out += '{';");
  // Values carry no names here, so their position alone identifies them and the order must stay
  // that of the declaration. Passing false makes records nested by value print in this plain form
  // too, as in "{1 {2 3}}".
  for (size_t i = 0; i < r.fields.size(); ++i) {
    if (i != 0) p.Line("out += ' ';");
    EmitFieldText(r, r.fields[i], "", "out", false, p);
  }
  p.Line("out += '}';");
  p.Outdent();
  p.Line("}");
  p.Line("");
  EmitTextBound(r, p);
  EmitDebug(r, p);
}

}  // namespace tovu::codegen
