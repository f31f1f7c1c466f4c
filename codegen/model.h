// The schema model of the generator: every record, field and enumeration of
// a schema file described once, with everything the emitters need (C++
// names and types, wire keys, presence rules, JSON names, descriptor paths).
// The binary codec, the JSON form, the text forms, the comparisons, the
// accessors and the registration are all emitted from this description;
// per-record behaviour comes only from it.
//
// The mapping of protocol packages to folders, namespaces and error values
// is data (PackageConfig), as are the schema-specific choices (which
// enumerations have text operations, extra hand-written members).
//
// Extending: another schema needs a PackageConfig entry and its file in
// codegen/CMakeLists.txt; per-record operations are emitters that walk
// Record::fields (declaration order) or Record::by_number with the same Field
// description (type, presence, names, credential and by-reference marks), as
// emit_codec.cpp, emit_json.cpp, emit_text.cpp and emit_equal.cpp do.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace tovu::codegen {

namespace pb = google::protobuf;

// A member declared in the generated record and defined by hand elsewhere.
struct ExtraMember {
  std::string_view record;       // full name ("tovu.Actor")
  std::string_view declaration;  // "std::string GetConfigEntry(std::string_view key) const;"
};

struct PackageConfig {
  std::string_view package;        // protocol package ("tovu")
  std::string_view folder;         // folder below gen/ and include prefix ("api")
  std::string_view cpp_namespace;  // "tovu::api"
  std::string_view type_prefix;    // qualifier of type names in texts ("api" -> "api.Actor")
  std::string_view suffix;         // "Tovu": ErrInvalidLengthTovu, RegisterTovuSchema, fileDescriptorTovu
  // Enumerations get MarshalText/UnmarshalText, except those listed.
  bool enum_text_ops = false;
  std::vector<std::string_view> enums_without_text_ops;
  std::vector<ExtraMember> extra_members;
  // Service clients of the package's services: the constant holding the
  // default package subject, the function giving a service's metric vectors,
  // and the headers they come from.
  std::string_view client_pkg_subject;  // "kBusPkgSubject"
  std::string_view client_metrics;      // "BusRpcMetrics"
  std::vector<std::string_view> client_includes;
};

// The configuration of a protocol package, or nullptr when it is not one
// this generator writes code for (imported option files, well-known types).
const PackageConfig* FindPackage(std::string_view package);

// What a field holds.
enum class ValueType {
  kUUID,      // record::UUID, 16 bytes on the wire
  kTime,      // base::Time, a Timestamp record on the wire
  kRecord,    // another generated record
  kString,    // std::string
  kBytes,     // base::Bytes (a plain bytes field)
  kItem,      // record::Item (elements of an item list)
  kEnum,      // a generated enumeration
  kUint64,
  kUint32,
  kInt64,
  kInt32,
  kBool,
  kChecksum,  // record::Checksum, a uint32 on the wire
};

enum class Presence {
  kImplicit,  // written when not zero / not empty
  kAlways,    // written even at its zero value (identifiers, required records and times)
  kOptional,  // absent or present (std::optional), written when present
  kRepeated,  // a list; each element is written
};

struct Record;
struct Enum;

struct Field {
  const pb::FieldDescriptor* fd = nullptr;
  std::string name;        // record field name ("EventIDs")
  std::string proto_name;  // schema name ("eventIDs", "event_id")
  std::string json_name;   // JSON name ("eventIDs", "eventId")
  int number = 0;
  ValueType type = ValueType::kString;
  Presence presence = Presence::kImplicit;
  bool packed = false;  // a list of varints written as one length-delimited field
  const Record* record = nullptr;
  const Enum* enumeration = nullptr;

  std::string elem_type;    // C++ type of one value ("::tovu::record::UUID")
  std::string member_type;  // C++ type of the member ("std::vector<::tovu::record::UUID>")
  uint32_t wire_type = 0;   // of one occurrence (2 for packed lists)
  std::vector<uint8_t> key; // the encoded key of one occurrence
  // Text forms: a credential shows the mask in place of its value; the
  // elements of a list of records by reference print in their one-line form
  // (those of a list by value in their plain value form).
  bool credential = false;
  bool by_reference = false;

  bool repeated() const { return presence == Presence::kRepeated; }
  bool optional() const { return presence == Presence::kOptional; }
  // Varint kinds: enum, integers, bool, checksum.
  bool is_varint() const;
  // UUID, optional UUID and UUID lists have no getter.
  bool has_getter() const { return type != ValueType::kUUID; }
};

struct EnumValueModel {
  std::string name;
  int32_t number;
};

struct Enum {
  const pb::EnumDescriptor* ed = nullptr;
  const PackageConfig* config = nullptr;
  std::string cpp_name;    // "Actor_Kind"
  std::string qualified;   // "::tovu::api::Actor_Kind"
  std::string full_name;   // registered name "tovu.Actor_Kind"
  std::vector<int> path;   // descriptor path
  std::vector<EnumValueModel> values;
  bool text_ops = false;
};

struct Record {
  const pb::Descriptor* d = nullptr;
  const PackageConfig* config = nullptr;
  std::string cpp_name;     // "ActorProcessRequest_Input"
  std::string qualified;    // "::tovu::api::ActorProcessRequest_Input"
  std::string wire_name;    // name in decoder errors ("Input")
  std::string full_name;    // "tovu.ActorProcessRequest.Input"
  std::string type_name;    // "api.ActorProcessRequest_Input"
  std::vector<int> path;
  std::vector<Field> fields;            // declaration order
  std::vector<const Field*> by_number;  // ascending field number
  bool own_json = false;
  bool holds_items = false;  // decoding needs an item source (items at any depth)
  bool lists_items = false;  // a list of items of its own (given up a run at a time)
  bool can_fail = false;     // encoding can fail (a point in time at any depth)
  std::vector<std::string> extra_members;
};

// What a service method is to its caller, from its request and reply types
// and the streamedReply option.
enum class MethodKind {
  kCall,     // request/reply with a reply record
  kVoid,     // request/reply whose reply is nrpc.Void
  kPublish,  // published without reply subject (reply nrpc.NoReply)
  kStream,   // streamed reply (streamedReply)
  kEvent,    // published by the serving side (request nrpc.NoRequest)
};

struct Method {
  std::string name;     // "ProcessingEnd"
  MethodKind kind = MethodKind::kCall;
  std::string subject;  // the method's subject token ("processingend", "renew_apikey")
  std::vector<std::string> params;  // parameters after the method subject, in order
  // C++ types as written in the client's namespace: the file's own records
  // bare, others qualified. The request is empty when it is nrpc.Void (the
  // method takes none; nrpc.Void is sent).
  std::string request;
  std::string reply;
};

// A service of the schema, as its client and the aggregate of the schema's
// clients see it.
struct Service {
  std::string name;          // schema name ("Director", "PMProcess"): the aggregate's slot
  std::string client_class;  // "DirectorClient"
  std::string client_header; // "api/director_client.h"
  std::string comment;       // the service's leading comment in the schema
  std::string subject;       // the service subject ("director", "core.events")
  // The parameter of the service subject ("accountID"); empty when the
  // subject takes none.
  std::string subject_param;
  std::vector<Method> methods;  // as declared
};

struct FileModel {
  const pb::FileDescriptor* file = nullptr;
  const PackageConfig* config = nullptr;
  std::string base;  // "tovu" (file name without folder and extension)
  std::string header_path;  // "api/tovu.rec.h"
  std::string source_path;  // "api/tovu.rec.cpp"
  std::vector<std::string> imports;  // headers of imported generated files
  std::vector<Record*> records;      // registration order (depth-first, as declared)
  std::vector<Record*> definition_order;  // dependencies first
  std::vector<Enum*> enums;          // registration order
  std::vector<uint8_t> compressed_descriptor;
  std::string error_set;     // the schema's wire::ErrorSet (k<Suffix>Errors, in the generated source)
  std::string err_length;    // qualified ErrInvalidLength<Suffix>
  std::string err_overflow;  // qualified ErrIntOverflow<Suffix>
  std::string skip_rule;     // the schema's wire::SkipRule for undeclared fields
  std::vector<Service> services;  // as declared
  std::string package_subject;    // the file's nrpc.packageSubject
  std::string aggregate_path;     // "api/client.h"; empty for a file without services
};

// Builds the model of one file. Records and enumerations of imported files are
// modelled too (their qualified names are needed), and kept by the Model.
class Model {
 public:
  // Fails with a message for a schema the generator cannot express.
  bool Build(const pb::FileDescriptor* file, FileModel* out, std::string* error);

 private:
  Record* RecordFor(const pb::Descriptor* d, std::string* error);
  Enum* EnumFor(const pb::EnumDescriptor* e, std::string* error);
  bool FillFields(Record* r, std::string* error);

  std::map<const pb::Descriptor*, std::unique_ptr<Record>> records_;
  std::map<const pb::EnumDescriptor*, std::unique_ptr<Enum>> enums_;
};

// Emitters (each appends to the file's text).
std::string EmitHeader(const FileModel& f);
std::string EmitSource(const FileModel& f);
// The aggregate of the file's service clients (a file with services only).
std::string EmitAggregate(const FileModel& f);
// The client of one of the file's services.
std::string EmitServiceClient(const FileModel& f, const Service& s);

// Parts of the source, used by EmitSource.
class Printer;
void EmitCodec(const FileModel& f, const Record& r, Printer& p);
void EmitJSON(const FileModel& f, const Record& r, Printer& p);
// Text forms (one-line, plain value, debugging) and comparison (Equal,
// VerboseEqual): the members declared in the record and their definitions.
void EmitTextDeclarations(const Record& r, Printer& p);
void EmitText(const FileModel& f, const Record& r, Printer& p);
void EmitEqual(const FileModel& f, const Record& r, Printer& p);

// Helpers shared by the emitters.
std::string CppString(std::string_view s);  // a C++ string literal
std::string KeyLiteral(const Field& f);     // "0x0A" or "0x82, 0x01"
std::string ByteList(const std::vector<int>& v);
// Text pieces shared by emit_text.cpp and emit_equal.cpp: the statement that
// appends the text of the value x (one element of f's type) to `out`, and the
// statements that append the whole field `src` + name. The one-line form
// (line_form) differs from the plain value form only in embedded records.
std::string ElementText(const Record& owner, const Field& f, const std::string& x, const std::string& out,
                        bool line_form);
void EmitFieldText(const Record& owner, const Field& f, const std::string& src, const std::string& out,
                   bool line_form, Printer& p);

}  // namespace tovu::codegen
