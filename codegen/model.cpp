/*
 * Turns a parsed schema file into the FileModel that the emitters print, and refuses schemas the
 * records cannot express. Model::Build looks up the settings of the package, collects enumerations
 * and records through EnumFor and RecordFor, sorts the records for definition, packs the
 * descriptor and reads the services. RecordFor and FillFields call each other for fields that hold
 * records, and both lookups keep one object per descriptor. A false or null result comes with a
 * text in *error, and callers pass it up at once. The Model owns the records and enumerations
 * while the FileModel holds plain pointers to them, so the Model must live until the output is
 * written.
 */
#include "codegen/model.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>

#include <zlib.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

namespace tovu::codegen {

namespace {

// The table is built once and never changes, so pointers to its entries stay valid and can be
// compared to tell whether two records share a package.
const std::vector<PackageConfig>& Packages() {
  static const std::vector<PackageConfig> kPackages = {
      {.package = "nrpc",
       .folder = "nrpc",
       .cpp_namespace = "tovu::nrpc",
       .type_prefix = "nrpc",
       .suffix = "Nrpc",
       .enum_text_ops = false,
       .enums_without_text_ops = {},
       .extra_members = {},
       .client_pkg_subject = {},
       .client_metrics = {},
       .client_includes = {}},
      {.package = "tovu",
       .folder = "api",
       .cpp_namespace = "tovu::api",
       .type_prefix = "api",
       .suffix = "Tovu",
       .enum_text_ops = true,
       .enums_without_text_ops = {"EnvelopeEvent_Status", "EnvelopeAck_ReceptionStatus", "Registration_Status"},
       .extra_members = {{"tovu.Actor",
                          "// The Value of the first Config entry whose Key equals key (letter case\n"
                          "// counts), or the empty text. Defined in api/actor.cpp.\n"
                          "std::string GetConfigEntry(std::string_view key) const;"}},
       .client_pkg_subject = "kBusPkgSubject",
       .client_metrics = "BusRpcMetrics",
       .client_includes = {"api/rpc_metrics.h"}},
      {.package = "tovu.control",
       .folder = "api/control",
       .cpp_namespace = "tovu::api::control",
       .type_prefix = "control",
       .suffix = "Control",
       .enum_text_ops = false,
       .enums_without_text_ops = {},
       .extra_members = {},
       .client_pkg_subject = "kControlPkgSubject",
       .client_metrics = "ControlRpcMetrics",
       .client_includes = {"api/control/rpc_metrics.h", "api/control/subjects.h"}},
  };
  return kPackages;
}

// The generator's own options (tovu/codegen.proto) arrive as unknown fields of
// the standard options, since the plugin does not link their definitions.
constexpr int kOptName = 61001;
// The numbers 61001 to 61005 are looked up in the options of a field.
constexpr int kOptKind = 61002;
constexpr int kOptRequired = 61003;
constexpr int kOptCredential = 61004;
constexpr int kOptByReference = 61005;
// Looked up in the options of a message, by RecordFor.
constexpr int kOptOwnJSON = 62001;
// Looked up in the options of the file; it selects the skip rule in Build.
constexpr int kOptSkipCountOverflowNegative = 63001;
// The RPC options (nrpc/nrpc.proto) arrive the same way.
constexpr int kOptPackageSubject = 50000;
constexpr int kOptPackageSubjectParams = 50001;
// The two subject rules and the package subject are file options; 51000 and 51001 are read from a
// service, 52000 to 52002 from a method.
constexpr int kOptServiceSubjectRule = 50002;
constexpr int kOptMethodSubjectRule = 50003;
constexpr int kOptServiceSubject = 51000;
constexpr int kOptServiceSubjectParams = 51001;
constexpr int kOptMethodSubject = 52000;
constexpr int kOptMethodSubjectParams = 52001;
constexpr int kOptStreamedReply = 52002;
constexpr uint64_t kSubjectRuleToLower = 1;

// The result points into the unknown fields of options, so it is valid only as long as that
// message lives unchanged. Null means the option was not given.
const pb::UnknownField* FindOption(const pb::Message& options, int number) {
  const pb::UnknownFieldSet& set = options.GetReflection()->GetUnknownFields(options);
  const pb::UnknownField* found = nullptr;
  for (int i = 0; i < set.field_count(); ++i) {
    if (set.field(i).number() == number) found = &set.field(i);  // the last one wins
  }
  return found;
}

// An absent option, one of another wire type and one set to the empty text all give "", so callers
// take "" as not set.
std::string StringOption(const pb::Message& options, int number) {
  const pb::UnknownField* f = FindOption(options, number);
  if (f == nullptr || f->type() != pb::UnknownField::TYPE_LENGTH_DELIMITED) return "";
  return f->length_delimited();
}

// Every value of a repeated text option, in order.
std::vector<std::string> StringOptions(const pb::Message& options, int number) {
  const pb::UnknownFieldSet& set = options.GetReflection()->GetUnknownFields(options);
  std::vector<std::string> out;
  for (int i = 0; i < set.field_count(); ++i) {
    const pb::UnknownField& f = set.field(i);
    // Unlike FindOption, which keeps the last entry, this collects all entries with the number and
    // passes over those that do not hold text.
    if (f.number() == number && f.type() == pb::UnknownField::TYPE_LENGTH_DELIMITED) {
      out.push_back(f.length_delimited());
    }
  }
  return out;
}

// "PMProcess" -> "pm_process", "WhoAmI" -> "who_am_i", "ClientAPI" ->
// "client_api": a break before a capital that follows a small letter or
// digit, or that starts a word after a run of capitals.
std::string SnakeCase(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isupper(c) && i > 0) {
      const unsigned char prev = static_cast<unsigned char>(name[i - 1]);
      const bool next_lower = i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
      // In "PMProcess" the M gets no break, as the P after it is not small, but the second P does,
      // since it follows a capital and "r" comes next: "pm_process". In "ClientAPI" only the A
      // gets one, because it follows the small "t".
      if (std::islower(prev) || std::isdigit(prev) || (std::isupper(prev) && next_lower)) out.push_back('_');
    }
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

// An absent option and one set to false give the same result, so a schema cannot tell the
// generator the difference.
bool BoolOption(const pb::Message& options, int number) {
  const pb::UnknownField* f = FindOption(options, number);
  return f != nullptr && f->type() == pb::UnknownField::TYPE_VARINT && f->varint() != 0;
}

// A name after a subject rule of the file (COPY unless set to TOLOWER).
std::string ApplySubjectRule(const pb::FileDescriptor* file, int rule_option, std::string_view name) {
  // The rule belongs to the file and covers all its services or all its methods, depending on
  // rule_option. With TOLOWER "ClientAPI" becomes "clientapi", without the underscores SnakeCase
  // would put in.
  const pb::UnknownField* f = FindOption(file->options(), rule_option);
  std::string out(name);
  if (f != nullptr && f->type() == pb::UnknownField::TYPE_VARINT && f->varint() == kSubjectRuleToLower) {
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// A leading comment of the schema without the space after each "//" and
// the final newline.
std::string LeadingComment(const pb::SourceLocation& loc) {
  std::string out;
  size_t start = 0;
  const std::string& text = loc.leading_comments;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line[0] == ' ') line.erase(0, 1);
    // Lines are joined with a space into a single line. An empty line in the middle still adds its
    // space, so " A", "" and " B" give "A  B" with two spaces.
    if (!out.empty()) out += ' ';
    out += line;
    start = nl + 1;
  }
  return out;
}

// The leading "::" makes the name resolve from the global namespace, so generated code inside a
// nested namespace such as tovu::api::control finds the same type.
std::string QualifiedNamespace(const PackageConfig& c) { return "::" + std::string(c.cpp_namespace); }

// "Outer_Inner" for nested declarations.
std::string NestedName(const pb::Descriptor* containing, const std::string& name) {
  std::string out = name;
  // Walks outwards and puts each enclosing name in front, so the outermost one ends up first.
  for (const pb::Descriptor* d = containing; d != nullptr; d = d->containing_type()) out = d->name() + "_" + out;
  return out;
}

// The position of the declaration among its siblings at each level, outermost first. The second
// record nested in the first record of a file gives {0, 1}.
std::vector<int> PathOf(const pb::Descriptor* d) {
  std::vector<int> path;
  for (; d != nullptr; d = d->containing_type()) path.insert(path.begin(), d->index());
  return path;
}

// The protobuf tag as a varint: low seven bits first, the top bit set on every byte but the last.
// Field 1 with wire type 0 is the single byte 0x08. Field 16 with wire type 2 is 16 * 8 + 2 = 130,
// which gives 0x82, 0x01.
std::vector<uint8_t> EncodeKey(int number, uint32_t wire_type) {
  std::vector<uint8_t> out;
  uint64_t v = (static_cast<uint64_t>(number) << 3) | wire_type;
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

// The whole input goes through one deflate call. The fixed header makes the bytes depend on the
// input and zlib alone, so generating again from the same schema does not change the output.
bool Compress(const std::string& in, std::vector<uint8_t>* out) {
  z_stream zs{};
  // windowBits 15 + 16: a gzip stream (header with no name and time 0).
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // deflateBound gives the worst-case size, so a single call with Z_FINISH has room to finish. The
  // buffer is cut to the bytes really written below.
  out->resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out->data();
  zs.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&zs, Z_FINISH);
  out->resize(zs.total_out);
  deflateEnd(&zs);
  // Any other code means the stream was not completed, and what is in out must not be used.
  return rc == Z_STREAM_END;
}

// Names the generated records use for their own members.
const std::set<std::string>& ReservedMemberNames() {
  static const std::set<std::string> kNames = {
      "Size",   "MarshalTo", "Marshal",   "Unmarshal",  "UnmarshalShared", "Reset",      "FullName", "MarshalJSONTo",
      "UnmarshalJSONFrom",   "New",       "Descriptor", "ByteSize",   "EncodeBackwards", "DecodeFrom",
      "kFullName", "kTypeName", "GetConfigEntry", "String", "DebugString", "Equal", "VerboseEqual",
      "AppendText", "AppendTextBody", "AppendValueText", "AppendDebugBody"};
  return kNames;
}

// Accepts ASCII-style names: a letter or underscore first, then letters, digits or underscores.
// The empty text is refused before s[0] is looked at.
bool IsIdentifier(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

}  // namespace

// Compares whole package names, so "tovu.control" does not fall back to the entry for "tovu". Null
// means no code is generated for the package; Build skips such imports but refuses such a file.
const PackageConfig* FindPackage(std::string_view package) {
  for (const PackageConfig& c : Packages()) {
    if (c.package == package) return &c;
  }
  return nullptr;
}

// Tells which values are written as varints. FillFields derives the wire type from it and demands
// that lists of these values are packed, so a new numeric type has to be added here too.
bool Field::is_varint() const {
  switch (type) {
    case ValueType::kEnum:
    case ValueType::kUint64:
    case ValueType::kUint32:
    case ValueType::kInt64:
    case ValueType::kInt32:
    case ValueType::kBool:
    case ValueType::kChecksum:
      return true;
    default:
      return false;
  }
}

// Returns the one Enum for the descriptor, made on first use. The map holds it by unique_ptr, so
// the pointer stays valid when more entries are added.
Enum* Model::EnumFor(const pb::EnumDescriptor* ed, std::string* error) {
  if (auto it = enums_.find(ed); it != enums_.end()) return it->second.get();
  const PackageConfig* config = FindPackage(ed->file()->package());
  if (config == nullptr) {
    *error = "enumeration " + ed->full_name() + " belongs to a package without generated code";
    return nullptr;
  }
  auto e = std::make_unique<Enum>();
  e->ed = ed;
  e->config = config;
  e->cpp_name = NestedName(ed->containing_type(), ed->name());
  e->qualified = QualifiedNamespace(*config) + "::" + e->cpp_name;
  // Nested enumerations keep the underscore here, as in "tovu.Outer_Inner", whereas a record takes
  // its full name with dots from the descriptor.
  e->full_name = ed->file()->package() + "." + e->cpp_name;
  // The path is that of the enclosing record followed by the enumeration's own index; a top-level
  // enumeration has just its index.
  if (ed->containing_type() != nullptr) {
    e->path = PathOf(ed->containing_type());
  }
  e->path.push_back(ed->index());
  for (int i = 0; i < ed->value_count(); ++i) {
    e->values.push_back({ed->value(i)->name(), ed->value(i)->number()});
  }
  e->text_ops = config->enum_text_ops;
  // The exceptions are matched against the flattened C++ name, so a nested enumeration is listed
  // as "Registration_Status" and not with a dot.
  for (std::string_view name : config->enums_without_text_ops) {
    if (name == e->cpp_name) e->text_ops = false;
  }
  Enum* raw = e.get();
  enums_[ed] = std::move(e);
  return raw;
}

// Returns the one Record for the descriptor and builds it, with the records its fields hold, on
// first use. Records of other files and packages are built the same way when a field or an RPC
// refers to them.
Record* Model::RecordFor(const pb::Descriptor* d, std::string* error) {
  if (auto it = records_.find(d); it != records_.end()) return it->second.get();
  const PackageConfig* config = FindPackage(d->file()->package());
  if (config == nullptr) {
    *error = "record " + d->full_name() + " belongs to a package without generated code";
    return nullptr;
  }
  auto r = std::make_unique<Record>();
  r->d = d;
  r->config = config;
  r->cpp_name = NestedName(d->containing_type(), d->name());
  r->qualified = QualifiedNamespace(*config) + "::" + r->cpp_name;
  r->wire_name = d->name();
  r->full_name = d->full_name();
  // Uses the prefix of the package settings, not the package itself: "tovu.Actor" gets the type
  // name "api.Actor".
  r->type_name = std::string(config->type_prefix) + "." + r->cpp_name;
  r->path = PathOf(d);
  r->own_json = BoolOption(d->options(), kOptOwnJSON);
  for (const ExtraMember& m : config->extra_members) {
    if (m.record == d->full_name()) r->extra_members.emplace_back(m.declaration);
  }
  // The record is stored before its fields are filled. If a field leads back to the same record,
  // the lookup above then finds it and the recursion ends; without this order it would never
  // return. The cycle itself is refused later, in Build.
  Record* raw = r.get();
  records_[d] = std::move(r);
  if (!FillFields(raw, error)) return nullptr;
  return raw;
}

// Translates each field in declaration order: name, then type and presence, then the option
// checks, then wire key and member type. The order matters, as the later checks rely on the type
// and presence settled by the switch.
bool Model::FillFields(Record* r, std::string* error) {
  const pb::Descriptor* d = r->d;
  const std::string ns = QualifiedNamespace(*r->config);
  // The count includes the synthetic oneof that protobuf makes for a proto3 "optional" field, so a
  // record with such a field is refused here as well.
  if (d->oneof_decl_count() > 0 || d->extension_range_count() > 0) {
    *error = d->full_name() + ": oneofs and extensions are not supported";
    return false;
  }
  std::set<std::string> names;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* fd = d->field(i);
    Field f;
    f.fd = fd;
    f.number = fd->number();
    f.proto_name = fd->name();
    f.json_name = fd->json_name();
    f.name = StringOption(fd->options(), kOptName);
    if (f.name.empty()) {
      *error = fd->full_name() + ": the field needs a (tovu.codegen.name) option";
      return false;
    }
    // The insert runs only for names that passed the first two tests, and its result reveals a
    // name already taken by an earlier field of this record.
    if (!IsIdentifier(f.name) || ReservedMemberNames().contains(f.name) || !names.insert(f.name).second) {
      *error = fd->full_name() + ": field name \"" + f.name + "\" cannot be used";
      return false;
    }
    const std::string kind = StringOption(fd->options(), kOptKind);
    const bool required = BoolOption(fd->options(), kOptRequired);
    const bool repeated = fd->is_repeated();
    // A map is also a repeated message field, so it has to be caught before the switch, which
    // would treat it as a list of its entry records.
    if (fd->is_map()) {
      *error = fd->full_name() + ": maps are not supported";
      return false;
    }
    auto bad_kind = [&] {
      *error = fd->full_name() + ": the kind \"" + kind + "\" does not fit this field";
      return false;
    };
    // The starting value for every type. Single UUIDs, records and points in time replace
    // kImplicit below; a list always stays kRepeated.
    f.presence = repeated ? Presence::kRepeated : Presence::kImplicit;
    switch (fd->type()) {
      case pb::FieldDescriptor::TYPE_BYTES:
        if (kind == "uuid") {
          f.type = ValueType::kUUID;
          f.elem_type = "::tovu::record::UUID";
          // A single "uuid" is a plain member, while "optional_uuid" becomes a std::optional one.
          // In a list only "uuid" is allowed.
          if (!repeated) f.presence = Presence::kAlways;
        } else if (kind == "optional_uuid") {
          if (repeated) return bad_kind();
          f.type = ValueType::kUUID;
          f.elem_type = "::tovu::record::UUID";
          f.presence = Presence::kOptional;
        } else if (kind == "item") {
          if (!repeated) return bad_kind();
          f.type = ValueType::kItem;
          f.elem_type = "::tovu::record::Item";
        } else if (kind.empty()) {
          f.type = ValueType::kBytes;
          f.elem_type = "::tovu::base::Bytes";
        } else {
          return bad_kind();
        }
        break;
      case pb::FieldDescriptor::TYPE_STRING:
        if (!kind.empty()) return bad_kind();
        f.type = ValueType::kString;
        f.elem_type = "std::string";
        break;
      case pb::FieldDescriptor::TYPE_MESSAGE:
        if (!kind.empty()) return bad_kind();
        // Timestamp must be handled before RecordFor, which would fail because its package has no
        // settings.
        if (fd->message_type()->full_name() == "google.protobuf.Timestamp") {
          if (repeated) {
            *error = fd->full_name() + ": lists of points in time are not supported";
            return false;
          }
          f.type = ValueType::kTime;
          f.elem_type = "::tovu::base::Time";
        } else {
          // Builds the inner record completely, unless it is already under construction further up
          // the call chain, so its flags can be read at the end of this method.
          Record* inner = RecordFor(fd->message_type(), error);
          if (inner == nullptr) return false;
          f.type = ValueType::kRecord;
          f.record = inner;
          f.elem_type = inner->qualified;
        }
        if (!repeated) f.presence = required ? Presence::kAlways : Presence::kOptional;
        break;
      case pb::FieldDescriptor::TYPE_ENUM: {
        if (!kind.empty()) return bad_kind();
        Enum* e = EnumFor(fd->enum_type(), error);
        if (e == nullptr) return false;
        f.type = ValueType::kEnum;
        f.enumeration = e;
        f.elem_type = e->qualified;
        break;
      }
      case pb::FieldDescriptor::TYPE_UINT64:
        if (!kind.empty()) return bad_kind();
        f.type = ValueType::kUint64;
        f.elem_type = "uint64_t";
        break;
      case pb::FieldDescriptor::TYPE_UINT32:
        if (kind == "checksum") {
          if (repeated) return bad_kind();
          f.type = ValueType::kChecksum;
          f.elem_type = "::tovu::record::Checksum";
        } else if (kind.empty()) {
          f.type = ValueType::kUint32;
          f.elem_type = "uint32_t";
        } else {
          return bad_kind();
        }
        break;
      case pb::FieldDescriptor::TYPE_INT64:
        if (!kind.empty()) return bad_kind();
        f.type = ValueType::kInt64;
        f.elem_type = "int64_t";
        break;
      case pb::FieldDescriptor::TYPE_INT32:
        if (!kind.empty()) return bad_kind();
        f.type = ValueType::kInt32;
        f.elem_type = "int32_t";
        break;
      case pb::FieldDescriptor::TYPE_BOOL:
        if (!kind.empty()) return bad_kind();
        f.type = ValueType::kBool;
        f.elem_type = "bool";
        break;
      // Floating-point, fixed-width and zigzag numbers end here, so wire types 0 and 2 are enough
      // for every accepted field.
      default:
        *error = fd->full_name() + ": the type " + fd->type_name() + " is not supported";
        return false;
    }
    if (required && fd->type() != pb::FieldDescriptor::TYPE_MESSAGE) {
      *error = fd->full_name() + ": (tovu.codegen.required) applies to records and points in time only";
      return false;
    }
    if (required && repeated) {
      *error = fd->full_name() + ": (tovu.codegen.required) does not apply to lists";
      return false;
    }
    // Catches scalar, text and enumeration fields with explicit presence, such as proto2 optional
    // ones. Records and the UUID kinds pass, because their presence is no longer kImplicit.
    if (fd->has_presence() && f.presence == Presence::kImplicit) {
      *error = fd->full_name() + ": optional scalars are not supported";
      return false;
    }
    f.credential = BoolOption(fd->options(), kOptCredential);
    f.by_reference = BoolOption(fd->options(), kOptByReference);
    if (f.credential && (f.type != ValueType::kString || repeated)) {
      *error = fd->full_name() + ": (tovu.codegen.credential) applies to text fields only";
      return false;
    }
    if (f.by_reference && (f.type != ValueType::kRecord || !repeated)) {
      *error = fd->full_name() + ": (tovu.codegen.by_reference) applies to lists of records only";
      return false;
    }
    // Number lists must be packed; lists of text, bytes or records cannot be, and keep one key per
    // element.
    f.packed = repeated && f.is_varint() && fd->is_packed();
    if (repeated && f.is_varint() && !f.packed) {
      *error = fd->full_name() + ": unpacked lists of numbers are not supported";
      return false;
    }
    // A packed list is a single length-delimited block. For field 1 a single number gets the key
    // 0x08 and a packed list 0x0A.
    f.wire_type = (f.is_varint() && !f.packed) ? 0 : 2;
    f.key = EncodeKey(f.number, f.wire_type);
    switch (f.presence) {
      case Presence::kRepeated:
        f.member_type = "std::vector<" + f.elem_type + ">";
        break;
      case Presence::kOptional:
        f.member_type = "std::optional<" + f.elem_type + ">";
        break;
      default:
        f.member_type = f.elem_type;
    }
    r->fields.push_back(std::move(f));
  }
  // The pointers are taken only now, after the last push_back, because a growing vector moves its
  // elements. Nothing may be added to r->fields after this. The vector itself keeps declaration
  // order.
  for (const Field& f : r->fields) r->by_number.push_back(&f);
  std::sort(r->by_number.begin(), r->by_number.end(),
            [](const Field* a, const Field* b) { return a->number < b->number; });
  for (const Field& f : r->fields) {
    if (f.type == ValueType::kItem) r->holds_items = true;
    if (f.type == ValueType::kItem && f.presence == Presence::kRepeated) r->lists_items = true;
    if (f.type == ValueType::kTime) r->can_fail = true;
    if (f.record != nullptr) {
      // These two flags pass from the inner record to the outer one: a record fails or holds items
      // if anything inside it does. lists_items covers the record's own fields only.
      r->holds_items |= f.record->holds_items;
      r->can_fail |= f.record->can_fail;
    }
  }
  return true;
}

// Fills out step by step and stops at the first problem, so after a false result its contents are
// incomplete and must not be emitted.
bool Model::Build(const pb::FileDescriptor* file, FileModel* out, std::string* error) {
  const PackageConfig* config = FindPackage(file->package());
  if (config == nullptr) {
    *error = file->name() + ": no generated code is configured for package \"" + file->package() + "\"";
    return false;
  }
  out->file = file;
  out->config = config;
  std::string base = file->name();
  // Only the last part of the path counts, since the folder comes from the package:
  // "schemas/actor.proto" in package tovu gives "api/actor.rec.h".
  if (size_t slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
  if (base.size() > 6 && base.ends_with(".proto")) base.resize(base.size() - 6);
  out->base = base;
  out->header_path = std::string(config->folder) + "/" + base + ".rec.h";
  out->source_path = std::string(config->folder) + "/" + base + ".rec.cpp";
  for (int i = 0; i < file->dependency_count(); ++i) {
    const pb::FileDescriptor* dep = file->dependency(i);
    const PackageConfig* dc = FindPackage(dep->package());
    // Imports without settings, such as the well-known types or option definitions, have no
    // generated header to include.
    if (dc == nullptr) continue;
    std::string dbase = dep->name();
    if (size_t slash = dbase.rfind('/'); slash != std::string::npos) dbase = dbase.substr(slash + 1);
    if (dbase.ends_with(".proto")) dbase.resize(dbase.size() - 6);
    out->imports.push_back(std::string(dc->folder) + "/" + dbase + ".rec.h");
  }

  // Enumerations: the top-level ones, then those of each record, depth-first.
  for (int i = 0; i < file->enum_type_count(); ++i) {
    Enum* e = EnumFor(file->enum_type(i), error);
    if (e == nullptr) return false;
    out->enums.push_back(e);
  }
  // Records depth-first in declaration order, each before its nested records.
  std::vector<const pb::Descriptor*> stack;
  // Pushed in reverse so that the stack hands them out in declaration order. For A with a nested
  // B, followed by C, the order is A, B, C.
  for (int i = file->message_type_count() - 1; i >= 0; --i) stack.push_back(file->message_type(i));
  std::vector<const pb::Descriptor*> order;
  while (!stack.empty()) {
    const pb::Descriptor* d = stack.back();
    stack.pop_back();
    order.push_back(d);
    for (int i = d->nested_type_count() - 1; i >= 0; --i) stack.push_back(d->nested_type(i));
  }
  for (const pb::Descriptor* d : order) {
    Record* r = RecordFor(d, error);
    if (r == nullptr) return false;
    out->records.push_back(r);
    for (int i = 0; i < d->enum_type_count(); ++i) {
      Enum* e = EnumFor(d->enum_type(i), error);
      if (e == nullptr) return false;
      out->enums.push_back(e);
    }
  }

  // Definition order: a record after the records of this file it holds.
  std::set<const Record*> done, visiting;
  // Depth-first: the held records are appended before the record itself. A record met again while
  // still in visiting closes a cycle. Lists and optional members count as well, so a record with a
  // list of itself is refused.
  std::function<bool(Record*)> visit = [&](Record* r) {
    if (done.contains(r)) return true;
    if (!visiting.insert(r).second) {
      *error = r->full_name + ": records that contain themselves are not supported";
      return false;
    }
    for (const Field& f : r->fields) {
      // Records of other files are complete through the included headers, and schema files cannot
      // import each other in a circle, so only this file's records need sorting.
      if (f.record != nullptr && f.record->d->file() == file) {
        if (!visit(const_cast<Record*>(f.record))) return false;
      }
    }
    visiting.erase(r);
    done.insert(r);
    out->definition_order.push_back(r);
    return true;
  };
  for (Record* r : out->records) {
    if (!visit(r)) return false;
  }

  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  // CopyTo leaves out the JSON names, so they are added separately. Comments and source positions
  // are not copied.
  file->CopyJsonNameTo(&proto);
  std::string serialized;
  proto.SerializeToString(&serialized);
  if (!Compress(serialized, &out->compressed_descriptor)) {
    *error = file->name() + ": cannot compress the descriptor";
    return false;
  }

  const std::string ns = QualifiedNamespace(*config);
  const std::string suffix(config->suffix);
  // For the package tovu these become "::tovu::api::ErrInvalidLengthTovu",
  // "::tovu::api::ErrIntOverflowTovu" and "kTovuErrors".
  out->err_length = ns + "::ErrInvalidLength" + suffix;
  out->err_overflow = ns + "::ErrIntOverflow" + suffix;
  out->error_set = "k" + suffix + "Errors";
  out->skip_rule = BoolOption(file->options(), kOptSkipCountOverflowNegative)
                       ? "::tovu::record::wire::SkipRule::kNegativeCount"
                       : "::tovu::record::wire::SkipRule::kEndOfInput";

  out->package_subject = StringOption(file->options(), kOptPackageSubject);
  // Subject parameters of the package are refused only when the file has services; in a file
  // without any they have no effect.
  if (file->service_count() > 0 && !StringOptions(file->options(), kOptPackageSubjectParams).empty()) {
    *error = file->name() + ": package subject parameters are not supported";
    return false;
  }
  for (int i = 0; i < file->service_count(); ++i) {
    const pb::ServiceDescriptor* sd = file->service(i);
    Service svc;
    svc.name = sd->name();
    svc.client_class = svc.name + "Client";
    svc.client_header = std::string(config->folder) + "/" + SnakeCase(svc.name) + "_client.h";
    std::vector<std::string> params = StringOptions(sd->options(), kOptServiceSubjectParams);
    if (params.size() > 1) {
      *error = sd->full_name() + ": a service subject with more than one parameter is not supported";
      return false;
    }
    if (!params.empty()) svc.subject_param = params[0];
    svc.subject = StringOption(sd->options(), kOptServiceSubject);
    // The service's name, after the file's rule, stands in when no subject is given. Methods do
    // the same with their own rule.
    if (svc.subject.empty()) svc.subject = ApplySubjectRule(file, kOptServiceSubjectRule, svc.name);
    pb::SourceLocation loc;
    // Fails when the descriptor carries no source positions; the comment then stays empty.
    if (sd->GetSourceLocation(&loc)) svc.comment = LeadingComment(loc);
    for (int j = 0; j < sd->method_count(); ++j) {
      const pb::MethodDescriptor* md = sd->method(j);
      Method m;
      m.name = md->name();
      m.subject = StringOption(md->options(), kOptMethodSubject);
      if (m.subject.empty()) m.subject = ApplySubjectRule(file, kOptMethodSubjectRule, m.name);
      m.params = StringOptions(md->options(), kOptMethodSubjectParams);
      const std::string in = md->input_type()->full_name();
      const std::string rep = md->output_type()->full_name();
      const bool streamed = BoolOption(md->options(), kOptStreamedReply);
      if (streamed && (in == "nrpc.NoRequest" || rep == "nrpc.NoReply")) {
        *error = md->full_name() + ": an event or a publish without reply cannot have a streamed reply";
        return false;
      }
      // The record types in the client's namespace.
      auto type_of = [&](const pb::Descriptor* d) -> std::string {
        // An empty text means failure, with *error already set by RecordFor, which is why both
        // callers test for it.
        Record* r = RecordFor(d, error);
        if (r == nullptr) return "";
        // Records of the client's own package go by their short name, others by the full one, such
        // as "::tovu::nrpc::Void". Comparing pointers works because the settings come from one
        // table.
        return r->config == config ? r->cpp_name : r->qualified;
      };
      // The order decides: a method without request is an event whatever it replies, and a
      // streamed one is a stream even if it replies nrpc.Void. If no case fits, m.kind keeps its
      // initial value.
      if (in == "nrpc.NoRequest") {
        m.kind = MethodKind::kEvent;
      } else if (streamed) {
        m.kind = MethodKind::kStream;
      } else if (rep == "nrpc.Void") {
        m.kind = MethodKind::kVoid;
      } else if (rep == "nrpc.NoReply") {
        m.kind = MethodKind::kPublish;
      }
      // An empty request marks a method that takes no record. Likewise reply stays empty for the
      // void and publish kinds.
      if (in != "nrpc.Void" && in != "nrpc.NoRequest") {
        m.request = type_of(md->input_type());
        if (m.request.empty()) return false;
      }
      if (m.kind != MethodKind::kVoid && m.kind != MethodKind::kPublish) {
        m.reply = type_of(md->output_type());
        if (m.reply.empty()) return false;
      }
      svc.methods.push_back(std::move(m));
    }
    out->services.push_back(std::move(svc));
  }
  // The path stays empty for a file without services, which tells Generate to write no aggregate.
  if (!out->services.empty()) out->aggregate_path = std::string(config->folder) + "/client.h";
  return true;
}

// Makes a quoted C++ literal of the text. A quote, a backslash and a newline are escaped; other
// characters are copied as they are.
std::string CppString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  out += "\"";
  return out;
}

// Prints the key as two-digit hexadecimal bytes: the high half of each byte picks the first digit,
// the low half the second. The key of field 16 with wire type 2 becomes "0x82, 0x01".
std::string KeyLiteral(const Field& f) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < f.key.size(); ++i) {
    if (i) out += ", ";
    out += "0x";
    out.push_back(kHex[f.key[i] >> 4]);
    out.push_back(kHex[f.key[i] & 15]);
  }
  return out;
}

// Prints the numbers in decimal, separated by commas and without braces: {0, 1} becomes "0, 1",
// and an empty vector gives an empty text.
std::string ByteList(const std::vector<int>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  return out;
}

}  // namespace tovu::codegen
