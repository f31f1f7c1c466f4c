// Emits the binary codec of a record: ByteSize, EncodeBackwards (the encoding
// in ascending field number, always-present fields also at zero values,
// written from the end of an exact-size buffer) and DecodeFrom (one forward
// pass, a switch on the field number, merging into the record).
#include "codegen/model.h"
#include "codegen/printer.h"

namespace tovu::codegen {

namespace {

// The uint64 written for a varint value `x` of the field's type.
std::string VarintOf(const Field& f, const std::string& x) {
  // EmitByteSize and EmitEncodeBackwards both take their expression from here, so the size counted
  // for a value and the bytes written for it come from the same number.
  switch (f.type) {
    case ValueType::kEnum:
      // Negative numbers are sign-extended to 64 bits, as the protobuf format requires for enums
      // and int32: -1 becomes 0xFFFFFFFFFFFFFFFF and takes ten varint bytes.
      return "static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(" + x + ")))";
    case ValueType::kInt32:
      return "static_cast<uint64_t>(static_cast<int64_t>(" + x + "))";
    case ValueType::kInt64:
      return "static_cast<uint64_t>(" + x + ")";
    case ValueType::kUint32:
    case ValueType::kUint64:
      return "static_cast<uint64_t>(" + x + ")";
    case ValueType::kBool:
      return "static_cast<uint64_t>(" + x + " ? 1 : 0)";
    case ValueType::kChecksum:
      return "static_cast<uint64_t>(" + x + ".Value())";
    // Strings, times, records and the like never get here: both callers handle them in cases of
    // their own. The text would not compile in the generated code.
    default:
      return "?";
  }
}

// The field's value decoded from the uint64 `v`.
std::string ValueFromVarint(const Field& f, const std::string& v) {
  // Undoes VarintOf. The 32-bit types keep only the low 32 bits, so 0xFFFFFFFFFFFFFFFF becomes
  // 0xFFFFFFFF and then -1; higher bits of the input are dropped without an error.
  switch (f.type) {
    case ValueType::kEnum:
      return "static_cast<" + f.elem_type + ">(static_cast<int32_t>(static_cast<uint32_t>(" + v + ")))";
    case ValueType::kInt32:
      return "static_cast<int32_t>(static_cast<uint32_t>(" + v + "))";
    case ValueType::kInt64:
      return "static_cast<int64_t>(" + v + ")";
    case ValueType::kUint32:
      return "static_cast<uint32_t>(" + v + ")";
    case ValueType::kUint64:
      return v;
    // Any non-zero varint counts as true, so an input value of 2 is accepted and is written as 1
    // when the record is encoded again.
    case ValueType::kBool:
      return "(" + v + " != 0)";
    case ValueType::kChecksum:
      return "::tovu::record::Checksum(static_cast<uint32_t>(" + v + "))";
    default:
      return "?";
  }
}

// The test that a single varint field holds a non-zero value.
std::string NonZero(const Field& f, const std::string& x) {
  // The same test guards the field in ByteSize and in EncodeBackwards. If the two differed, the
  // counted size would no longer match the bytes written.
  switch (f.type) {
    case ValueType::kEnum:
      return "static_cast<int32_t>(" + x + ") != 0";
    case ValueType::kBool:
      return x;
    case ValueType::kChecksum:
      return x + ".Value() != 0";
    default:
      return x + " != 0";
  }
}

// Statements writing the key backwards (its last byte first).
std::string KeyWrites(const Field& f) {
  // The key bytes 0x82 0x01, for example, become "*--p = 0x01; *--p = 0x82". As p moves down, they
  // end up in the buffer in their proper order.
  std::string out;
  for (auto it = f.key.rbegin(); it != f.key.rend(); ++it) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The separator goes between writes only, since the templates that use the result add the last
    // semicolon themselves ("$key$;").
    if (!out.empty()) out += "; ";
    out += "*--p = 0x";
    out.push_back(kHex[*it >> 4]);
    out.push_back(kHex[*it & 15]);
  }
  return out;  // the caller ends the statement
}

// The generated ByteSize must count exactly the bytes that EncodeBackwards writes, because the
// buffer is filled from its end and has no spare room: one byte too few and the encoder would
// write in front of it. Each branch here has a counterpart in EmitEncodeBackwards with the same
// type and presence test; change them together.
void EmitByteSize(const Record& r, Printer& p) {
  p.Line("size_t $name$::ByteSize() const {", {{"name", r.cpp_name}});
  p.Indent();
  p.Line("namespace w = ::tovu::record::wire;");
  p.Line("size_t n = 0;");
  for (const Field* fp : r.by_number) {
    const Field& f = *fp;
    // The length of the key is known when the code is generated, so it goes into the output as a
    // plain number.
    const std::string k = std::to_string(f.key.size());
    const Vars v = {{"f", f.name}, {"k", k}};
    switch (f.type) {
      case ValueType::kUUID:
        if (f.repeated()) {
          // An identifier takes 17 bytes after its key: one length byte (0x10) and 16 bytes of
          // value. Three elements with a one-byte key add 3 * (1 + 17) = 54.
          p.Line("n += $f$.size() * ($k$ + 17);", v);
        } else if (f.optional()) {
          p.Line("if ($f$) n += $k$ + 17;", v);
        } else {
          // No test here: an always-present identifier is counted, and written, even when all its
          // bytes are zero.
          p.Line("n += $k$ + 17;", v);
        }
        break;
      case ValueType::kTime:
        if (f.optional()) {
          p.Line("if ($f$) n += $k$ + w::TimeSize(*$f$);", v);
        } else {
          p.Line("n += $k$ + w::TimeSize($f$);", v);
        }
        break;
      case ValueType::kRecord:
        if (f.repeated()) {
          p.Line("for (const auto& e : $f$) n += $k$ + w::LengthDelimitedSize(e.ByteSize());", v);
        } else if (f.optional()) {
          p.Line("if ($f$) n += $k$ + w::LengthDelimitedSize($f$->ByteSize());", v);
        } else {
          p.Line("n += $k$ + w::LengthDelimitedSize($f$.ByteSize());", v);
        }
        break;
      case ValueType::kString:
      case ValueType::kBytes:
      case ValueType::kItem:
        if (f.repeated()) {
          // Empty elements of a list still count, with their key and a zero length, or the list
          // would come back shorter. Only a single field is left out when empty.
          p.Line("for (const auto& e : $f$) n += $k$ + w::LengthDelimitedSize(e.size());", v);
        } else {
          p.Line("if (!$f$.empty()) n += $k$ + w::LengthDelimitedSize($f$.size());", v);
        }
        break;
      default:  // varints
        if (f.repeated()) {
          // A packed list has one key and one length for all its elements, and an empty list
          // writes nothing at all, not even a zero length.
          p.Line("if (!$f$.empty()) {", v);
          p.Indent();
          // Each bool takes exactly one byte, so the number of elements is already the packed
          // length.
          if (f.type == ValueType::kBool) {
            p.Line("n += $k$ + w::LengthDelimitedSize($f$.size());", v);
          } else {
            // The length prefix depends on the sum of the element sizes, so that is added up
            // first. The uint64 values 1 and 300 take 1 + 2 = 3 bytes; with one length byte and a
            // one-byte key the field takes 5.
            p.Line("size_t packed = 0;");
            p.Line("for (auto e : $f$) packed += w::VarintSize($x$);", {{"f", f.name}, {"x", VarintOf(f, "e")}});
            p.Line("n += $k$ + w::LengthDelimitedSize(packed);", v);
          }
          p.Outdent();
          p.Line("}");
        } else if (f.type == ValueType::kBool) {
          p.Line("if ($f$) n += $k$ + 1;", v);
        } else {
          p.Line("if ($nz$) n += $k$ + w::VarintSize($x$);",
                 {{"nz", NonZero(f, f.name)}, {"k", k}, {"x", VarintOf(f, f.name)}});
        }
    }
  }
  p.Line("return n;");
  p.Outdent();
  p.Line("}");
  p.Line("");
}

// Writes the fields backwards: descending field number, list elements last
// first, each value before (in front of) it its length and key.
void EmitEncodeBackwards(const Record& r, Printer& p) {
  // In the generated function p points at the first byte written so far, and each write moves it
  // down. Writing from the end means a length is known by the time it has to be written, so
  // embedded records need no second ByteSize call here.
  p.Line("uint8_t* $name$::EncodeBackwards(uint8_t* end, ::tovu::base::Error& err) const {", {{"name", r.cpp_name}});
  p.Indent();
  p.Line("namespace w = ::tovu::record::wire;");
  // When nothing in the record can fail, err may go unused in the generated body; this keeps
  // compilers from warning about it.
  if (!r.can_fail) p.Line("(void)err;");
  p.Line("uint8_t* p = end;");
  for (auto fit = r.by_number.rbegin(); fit != r.by_number.rend(); ++fit) {
    const Field& f = **fit;
    const std::string key = KeyWrites(f);
    const Vars v = {{"f", f.name}, {"key", key}};
    // Loops over the elements of a list, last first.
    auto each = [&](const std::string& elem) {
      p.Line("for (auto it = $f$.rbegin(); it != $f$.rend(); ++it) {", v);
      p.Indent();
      p.Line("const auto& $e$ = *it;", {{"e", elem}});
    };
    // Closes any block opened by a line ending in a brace and an Indent: the loop of `each`, the
    // test of an optional field, or the scope around an embedded record.
    auto done = [&] {
      p.Outdent();
      p.Line("}");
    };
    switch (f.type) {
      case ValueType::kUUID: {
        auto write = [&](const std::string& x) {
          // The value goes in first, then its length byte 0x10 in front of it, then the key in
          // front of both. Read forwards, that is key, length, value.
          p.Line("p -= 16;");
          p.Line("std::memcpy(p, $x$.bytes.data(), 16);", {{"x", x}});
          p.Line("*--p = 0x10; $key$;", v);
        };
        if (f.repeated()) {
          each("e");
          write("e");
          done();
        } else if (f.optional()) {
          p.Line("if ($f$) {", v);
          p.Indent();
          write("(*" + f.name + ")");
          done();
        } else {
          write(f.name);
        }
        break;
      }
      case ValueType::kTime:
        if (f.optional()) {
          p.Line("if ($f$) {", v);
          // A failed write replaces p with nullptr, so the generated code has to return before the
          // key is written through it.
          p.Line("  if ((p = w::WriteTimeBackwards(p, *$f$, err)) == nullptr) return nullptr;", v);
          p.Line("  $key$;", v);
          p.Line("}");
        } else {
          p.Line("if ((p = w::WriteTimeBackwards(p, $f$, err)) == nullptr) return nullptr;", v);
          p.Line("$key$;", v);
        }
        break;
      case ValueType::kRecord: {
        const bool can_fail = f.record->can_fail;
        auto write = [&](const std::string& x) {
          // The braces give each embedded record its own `start`, so a record with several such
          // fields does not declare the name twice in one scope.
          p.Line("{");
          p.Indent();
          p.Line("uint8_t* start = $x$.EncodeBackwards(p, err);", {{"x", x}});
          // The check is left out for records that cannot fail; the flag comes from the embedded
          // record's model, not from the embedding one.
          if (can_fail) p.Line("if (start == nullptr) return nullptr;");
          // Until this statement p still marks the end of the embedded encoding, so p - start is
          // its length: 5 bytes written give a length of 5, and an empty record gives 0. The
          // length is then written in front of start.
          p.Line("p = w::WriteVarintBackwards(start, static_cast<size_t>(p - start));");
          p.Line("$key$;", v);
          done();
        };
        if (f.repeated()) {
          each("e");
          write("e");
          done();
        } else if (f.optional()) {
          p.Line("if ($f$) {", v);
          p.Indent();
          write("(*" + f.name + ")");
          done();
        } else {
          write(f.name);
        }
        break;
      }
      case ValueType::kString:
      case ValueType::kBytes:
      case ValueType::kItem:
        if (f.repeated()) {
          each("e");
          p.Line("p = w::WriteBytesBackwards(p, e.data(), e.size());");
          p.Line("$key$;", v);
          done();
        } else {
          // Must stay the same test as in EmitByteSize, which counts nothing for an empty single
          // value.
          p.Line("if (!$f$.empty()) {", v);
          p.Line("  p = w::WriteBytesBackwards(p, $f$.data(), $f$.size());", v);
          p.Line("  $key$;", v);
          p.Line("}");
        }
        break;
      default:  // varints
        if (f.repeated()) {
          p.Line("if (!$f$.empty()) {", v);
          p.Indent();
          // Remembers where the packed elements end. Once they are written, packed_end - p is
          // their total length, with no separate sum as in ByteSize.
          p.Line("uint8_t* packed_end = p;");
          p.Line("for (auto it = $f$.rbegin(); it != $f$.rend(); ++it) {", v);
          if (f.type == ValueType::kBool) {
            p.Line("  *--p = *it ? 1 : 0;");
          } else {
            p.Line("  p = w::WriteVarintBackwards(p, $x$);", {{"x", VarintOf(f, "(*it)")}});
          }
          p.Line("}");
          p.Line("p = w::WriteVarintBackwards(p, static_cast<size_t>(packed_end - p));");
          p.Line("$key$;", v);
          done();
        } else if (f.type == ValueType::kBool) {
          // False is the zero value and is left out, so the byte written is always 0x01.
          p.Line("if ($f$) {", v);
          p.Line("  *--p = 0x01; $key$;", v);
          p.Line("}");
        } else {
          p.Line("if ($nz$) {", {{"nz", NonZero(f, f.name)}});
          p.Line("  p = w::WriteVarintBackwards(p, $x$);", {{"x", VarintOf(f, f.name)}});
          p.Line("  $key$;", v);
          p.Line("}");
        }
    }
  }
  // This is the start of the encoding. A record with nothing to write returns `end` unchanged,
  // which an embedding record turns into a length of 0.
  p.Line("return p;");
  p.Outdent();
  p.Line("}");
  p.Line("");
}

// The decoding of one occurrence of a length-delimited field held in v, n.
void EmitLengthDelimitedCase(const Field& f, Printer& p) {
  const Vars v = {{"f", f.name}};
  auto decode_record = [&](const std::string& target) {
    // The argument must match the signature EmitDecodeFrom gives the embedded record. `items` is a
    // parameter of the generated function only when the embedding record holds items too, so the
    // flag has to carry over from embedded to embedding records.
    const char* items = f.record->holds_items ? ", items" : "";
    p.Line("if (::tovu::base::Error e = $t$.DecodeFrom(v, v + n$items$)) return e;", {{"t", target}, {"items", items}});
  };
  switch (f.type) {
    case ValueType::kUUID:
      if (f.repeated()) {
        p.Line("if (::tovu::base::Error e = $f$.emplace_back().Unmarshal(::tovu::base::ByteView(v, n))) return e;", v);
      } else if (f.optional()) {
        // An identifier is replaced as a whole, so a fresh one is made on every occurrence. The
        // optional times and records below are created only when absent, so a later occurrence is
        // read into the value already there.
        p.Line("$f$.emplace();", v);
        p.Line("if (::tovu::base::Error e = $f$->Unmarshal(::tovu::base::ByteView(v, n))) return e;", v);
      } else {
        p.Line("if (::tovu::base::Error e = $f$.Unmarshal(::tovu::base::ByteView(v, n))) return e;", v);
      }
      break;
    case ValueType::kTime:
      if (f.optional()) {
        p.Line("if (!$f$) $f$.emplace();", v);
        p.Line("if (::tovu::base::Error e = w::ReadTime(v, n, &*$f$)) return e;", v);
      } else {
        p.Line("if (::tovu::base::Error e = w::ReadTime(v, n, &$f$)) return e;", v);
      }
      break;
    case ValueType::kRecord:
      if (f.repeated()) {
        decode_record(f.name + ".emplace_back()");
      } else if (f.optional()) {
        p.Line("if (!$f$) $f$.emplace();", v);
        decode_record("(*" + f.name + ")");
      } else {
        decode_record(f.name);
      }
      break;
    case ValueType::kString:
      if (f.repeated()) {
        p.Line("$f$.emplace_back(reinterpret_cast<const char*>(v), n);", v);
      } else {
        // A repeated occurrence of a single string replaces the earlier one, so the last one in
        // the input wins; list elements are appended instead.
        p.Line("$f$.assign(reinterpret_cast<const char*>(v), n);", v);
      }
      break;
    case ValueType::kBytes:
      if (f.repeated()) {
        p.Line("$f$.push_back(::tovu::base::Bytes::Copy(v, n));", v);
      } else {
        p.Line("$f$ = ::tovu::base::Bytes::Copy(v, n);", v);
      }
      break;
    case ValueType::kItem:
      // Relies on the local append_ variable that EmitListRoom declares ahead of the decoding loop
      // under the same field name.
      p.Line("append_$f$.Append(v, n);", v);
      break;
    default:
      break;
  }
}

// Lists of length-delimited elements get room for all the elements of the
// input before the decoding pass, from one count over the record's keys: no
// growth of the list, and no moving of its elements, while it is filled.
// Lists of items have an appender each instead (see wire::ItemAppender).
void EmitListRoom(const Record& r, Printer& p) {
  std::vector<const Field*> lists;
  for (const Field* f : r.by_number) {
    if (f->type == ValueType::kItem) {
      // The key is the field number shifted by three with wire type 2 in the low bits: field 3
      // gives 26. Widening to 64 bits first matters for large numbers, as 536870911 << 3 does not
      // fit in an int32.
      p.Line("w::ItemAppender append_$f$($f$, items, end, $key$);",
             {{"f", f->name}, {"key", std::to_string((static_cast<uint64_t>(f->number) << 3) | 2)}});
      continue;
    }
    // Packed lists are left out because one key there can stand for many elements, so counting
    // keys would not tell how much room they need.
    if (f->repeated() && !f->packed && f->wire_type == 2) lists.push_back(f);
  }
  if (lists.empty()) return;
  std::string keys;
  for (const Field* f : lists) {
    if (!keys.empty()) keys += ", ";
    keys += std::to_string((static_cast<uint64_t>(f->number) << 3) | 2);
  }
  p.Line("{");
  p.Indent();
  p.Line("static constexpr uint64_t kListKeys[] = {$keys$};", {{"keys", keys}});
  p.Line("size_t counts[$n$] = {};", {{"n", std::to_string(lists.size())}});
  p.Line("w::CountKeys(p, end, kListKeys, counts);");
  // The position in `lists` ties together a key in kListKeys, its slot in counts and the field
  // given room, so all three must follow the same order.
  for (size_t i = 0; i < lists.size(); ++i) {
    p.Line("w::MakeRoom($f$, counts[$i$]);", {{"f", lists[i]->name}, {"i", std::to_string(i)}});
  }
  p.Outdent();
  p.Line("}");
}

void EmitDecodeFrom(const FileModel& file, const Record& r, Printer& p) {
  // The same choice is made for the declaration in the header and for calls from embedding
  // records; the three must agree.
  if (r.holds_items) {
    p.Line("::tovu::base::Error $name$::DecodeFrom(const uint8_t* p, const uint8_t* end, "
           "::tovu::record::wire::ItemSource& items) {",
           {{"name", r.cpp_name}});
  } else {
    p.Line("::tovu::base::Error $name$::DecodeFrom(const uint8_t* p, const uint8_t* end) {", {{"name", r.cpp_name}});
  }
  p.Indent();
  const Vars v = {{"errors", file.error_set}, {"wname", CppString(r.wire_name)}, {"rule", file.skip_rule}};
  p.Line("namespace w = ::tovu::record::wire;");
  EmitListRoom(r, p);
  // A key holds the wire type in its low three bits and the field number above them: 26 is type 2,
  // number 3. A key of 2 gives number 0 and is refused. `field` keeps the start of the key, which
  // the default case needs to skip an unknown field as a whole.
  p.Lines(R"(while (p < end) {
  const uint8_t* field = p;
  uint64_t key;
  if (w::Status s = w::ReadVarint(p, end, key); s != w::Status::kOk) return w::ToError(s, $errors$);
  const uint32_t wire_type = static_cast<uint32_t>(key & 7);
  if (wire_type == 4) return w::EndGroupError($wname$);
  const int32_t number = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
  if (number <= 0) return w::IllegalTagError($wname$, number, wire_type);
  switch (number) {)",
          v);
  // Two levels, for the bodies of the while and the switch; the two Outdent calls after the
  // default case take them back.
  p.Indent();
  p.Indent();
  for (const Field* fp : r.by_number) {
    const Field& f = *fp;
    const Vars fv = {{"num", std::to_string(f.number)}, {"fname", CppString(f.name)}, {"f", f.name},
                     {"errors", file.error_set}};
    // The braces around each case let every field declare its own x, v and n inside the one
    // switch.
    p.Line("case $num$: {", fv);
    p.Indent();
    if (f.is_varint() && !f.packed) {
      p.Line("if (wire_type != 0) return w::WrongWireTypeError(wire_type, $fname$);", fv);
      p.Line("uint64_t x;");
      p.Line("if (w::Status s = w::ReadVarint(p, end, x); s != w::Status::kOk) return w::ToError(s, $errors$);", fv);
      p.Line("$f$ = $val$;", {{"f", f.name}, {"val", ValueFromVarint(f, "x")}});
    } else if (f.packed) {
      // Both forms of a repeated varint are accepted, as protobuf asks of decoders: wire type 0
      // adds one element, wire type 2 adds a run of them. The two may be mixed in one input and
      // all add to the same list.
      p.Line("if (wire_type == 0) {");
      p.Line("  uint64_t x;");
      p.Line("  if (w::Status s = w::ReadVarint(p, end, x); s != w::Status::kOk) return w::ToError(s, $errors$);", fv);
      p.Line("  $f$.push_back($val$);", {{"f", f.name}, {"val", ValueFromVarint(f, "x")}});
      p.Line("} else if (wire_type == 2) {");
      p.Line("  const uint8_t* v;");
      p.Line("  size_t n;");
      p.Line("  if (w::Status s = w::ReadLengthDelimited(p, end, v, n); s != w::Status::kOk) {");
      p.Line("    return w::ToError(s, $errors$);", fv);
      p.Line("  }");
      p.Line("  // Each element must end inside the packed value.");
      p.Line("  const uint8_t* packed_end = v + n;");
      p.Line("  while (v < packed_end) {");
      p.Line("    uint64_t x;");
      p.Line("    if (w::Status s = w::ReadVarint(v, packed_end, x); s != w::Status::kOk) {");
      p.Line("      return w::ToError(s, $errors$);", fv);
      p.Line("    }");
      p.Line("    $f$.push_back($val$);", {{"f", f.name}, {"val", ValueFromVarint(f, "x")}});
      p.Line("  }");
      p.Line("} else {");
      p.Line("  return w::WrongWireTypeError(wire_type, $fname$);", fv);
      p.Line("}");
    } else {
      p.Line("if (wire_type != 2) return w::WrongWireTypeError(wire_type, $fname$);", fv);
      p.Line("const uint8_t* v;");
      p.Line("size_t n;");
      p.Line("if (w::Status s = w::ReadLengthDelimited(p, end, v, n); s != w::Status::kOk) {");
      p.Line("  return w::ToError(s, $errors$);", fv);
      p.Line("}");
      EmitLengthDelimitedCase(f, p);
    }
    p.Line("break;");
    p.Outdent();
    p.Line("}");
  }
  // Skipping starts again from the key, not from behind it. An unknown field is passed over and
  // not stored, so it is gone when the record is encoded again.
  p.Lines(R"(default: {
  const uint8_t* next;
  if (w::Status s = w::Skip(field, end, next, $rule$); s != w::Status::kOk) return w::ToError(s, $errors$);
  p = next;
  break;
})",
          v);
  p.Outdent();
  p.Line("}");
  p.Outdent();
  p.Line("}");
  p.Line("return nullptr;");
  p.Outdent();
  p.Line("}");
  p.Line("");
}

}  // namespace

// Only the decoder needs the file model, for the schema's error values and its rule for skipping
// unknown fields.
void EmitCodec(const FileModel& f, const Record& r, Printer& p) {
  EmitByteSize(r, p);
  EmitEncodeBackwards(r, p);
  EmitDecodeFrom(f, r, p);
}

}  // namespace tovu::codegen
