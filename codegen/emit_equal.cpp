// Emits the comparisons of a record: Equal, which walks the fields in
// declaration order and stops at the first difference (list lengths before
// their elements) without allocating, and VerboseEqual, which walks them the
// same way and builds the text of the first difference only.
#include "codegen/model.h"
#include "codegen/printer.h"

namespace tovu::codegen {

namespace {

// The condition under which the values a and b (of f's element type) differ.
std::string ElementsDiffer(const Field& f, const std::string& a, const std::string& b) {
  if (f.type == ValueType::kRecord) return "!" + a + ".Equal(" + b + ")";
  return "!(" + a + " == " + b + ")";
}

// The condition under which the field differs in this record and `that`.
std::string FieldDiffers(const Field& f) {
  const std::string a = f.name;
  const std::string b = "that." + f.name;
  if (f.optional()) {
    return a + ".has_value() != " + b + ".has_value() || (" + a + " && " +
           ElementsDiffer(f, "(*" + a + ")", "(*" + b + ")") + ")";
  }
  return ElementsDiffer(f, a, b);
}

void EmitEqualBody(const Record& r, Printer& p) {
  p.Line("bool $name$::Equal(const $name$& that) const {", {{"name", r.cpp_name}});
  p.Indent();
  if (r.fields.empty()) p.Line("(void)that;");
  for (const Field& f : r.fields) {
    const Vars v = {{"f", f.name}, {"differ", FieldDiffers(f)},
                    {"elem", ElementsDiffer(f, f.name + "[i]", "that." + f.name + "[i]")}};
    if (f.repeated()) {
      p.Line("if ($f$.size() != that.$f$.size()) return false;", v);
      p.Line("for (size_t i = 0; i < $f$.size(); ++i) {", v);
      p.Line("  if ($elem$) return false;", v);
      p.Line("}");
    } else {
      p.Line("if ($differ$) return false;", v);
    }
  }
  p.Line("return true;");
  p.Outdent();
  p.Line("}");
  p.Line("");
}

void EmitVerboseEqualBody(const Record& r, Printer& p) {
  p.Line("::tovu::base::Error $name$::VerboseEqual(const $name$& that) const {", {{"name", r.cpp_name}});
  p.Indent();
  if (r.fields.empty()) {
    p.Line("(void)that;");
  } else {
    p.Line("namespace rt = ::tovu::record::record_text;");
  }
  for (const Field& f : r.fields) {
    const Vars v = {{"f", f.name}, {"name", CppString(f.name)}, {"differ", FieldDiffers(f)},
                    {"elem", ElementsDiffer(f, f.name + "[i]", "that." + f.name + "[i]")}};
    if (f.repeated()) {
      p.Line("if ($f$.size() != that.$f$.size()) return rt::LengthDiff($name$, $f$.size(), that.$f$.size());", v);
      p.Line("for (size_t i = 0; i < $f$.size(); ++i) {", v);
      p.Indent();
      p.Line("if ($elem$) {", v);
      p.Indent();
      p.Line("std::string a, b;");
      p.Lines(ElementText(r, f, f.name + "[i]", "a", false));
      p.Lines(ElementText(r, f, "that." + f.name + "[i]", "b", false));
      p.Line("return rt::ElementDiff($name$, i, a, b);", v);
      p.Outdent();
      p.Line("}");
      p.Outdent();
      p.Line("}");
      continue;
    }
    if (f.optional() && f.type != ValueType::kRecord) {
      p.Line("if ($f$ && !that.$f$) return rt::AbsenceDiff($name$);", v);
    }
    p.Line("if ($differ$) {", v);
    p.Indent();
    p.Line("std::string a, b;");
    EmitFieldText(r, f, "", "a", false, p);
    EmitFieldText(r, f, "that.", "b", false, p);
    p.Line("return rt::FieldDiff($name$, a, b);", v);
    p.Outdent();
    p.Line("}");
  }
  p.Line("return nullptr;");
  p.Outdent();
  p.Line("}");
  p.Line("");
}

}  // namespace

void EmitEqual(const FileModel& f, const Record& r, Printer& p) {
  (void)f;
  EmitEqualBody(r, p);
  EmitVerboseEqualBody(r, p);
}

}  // namespace tovu::codegen
