// Random records of the bus schema, built through libprotobuf's reflection
// over the reference classes (gen/pb), following this system's data model:
// identifiers are 16 bytes, always-present records and times are set, times
// lie between years 1 and 9999 (before 1970 too, with fractions), enumerations
// take unnamed and negative numbers, lists hold empty elements, optional
// records are sometimes present but empty.
//
// Header-only test helper; single-threaded.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include "nrpc/nrpc.pb.h"
#include "tovu/codegen.pb.h"
#include "tovu/control.pb.h"
#include "tovu/tovu.pb.h"

namespace tovu::testing {

namespace pb = google::protobuf;

// Builds reference messages by reflection, with one engine behind each random choice. AllRecords
// finds the descriptors, NewReference creates an empty message for one, and Fill sets its fields,
// going down into nested records through FillField. The seed together with the order of calls
// fixes the result, so adding, removing or reordering a single draw changes whatever is generated
// after it. The schema's own options decide which fields are identifiers and which must be
// present.
class RandomRecords {
 public:
  explicit RandomRecords(uint64_t seed) : rng_(seed) {}

  // Every record descriptor of a schema file (the bus schema by default),
  // nested ones included.
  static std::vector<const pb::Descriptor*> AllRecords(const char* file = "tovu/tovu.proto") {
    // Names the control schema's reference classes so that they are linked.
    (void)::tovu::control::TaskProgress::descriptor();
    // The schema must be linked into the program: the pool returns null for a name it doesn't
    // know, and the result is used at once.
    const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(file);
    std::vector<const pb::Descriptor*> out;
    std::vector<const pb::Descriptor*> stack;
    // Pushed last to first, so that the stack pops in declaration order. A record comes before its
    // nested ones, and those before its next sibling: A{B, C}, D gives A, B, C, D.
    for (int i = f->message_type_count() - 1; i >= 0; --i) stack.push_back(f->message_type(i));
    while (!stack.empty()) {
      const pb::Descriptor* d = stack.back();
      stack.pop_back();
      out.push_back(d);
      for (int i = d->nested_type_count() - 1; i >= 0; --i) stack.push_back(d->nested_type(i));
    }
    return out;
  }

  // The caller owns the returned message.
  static pb::Message* NewReference(const pb::Descriptor* d) {
    return pb::MessageFactory::generated_factory()->GetPrototype(d)->New();
  }

  // Adds to lists without clearing them, so pass a fresh message. Required records are filled
  // unconditionally, so a record that required itself would never finish.
  void Fill(pb::Message* m) {
    const pb::Descriptor* d = m->GetDescriptor();
    const pb::Reflection* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) FillField(m, r, d->field(i));
  }

  // Draws from 0 to n - 1. n must be at least 1, since 0 - 1 wraps to the largest uint64_t. The
  // standard leaves the distribution's algorithm to the library, so one seed may give other
  // records elsewhere.
  uint64_t Uniform(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool OneIn(int n) { return Uniform(static_cast<uint64_t>(n)) == 0; }
  std::mt19937_64& rng() { return rng_; }

  // The length runs from 0 to max, both included.
  std::string Bytes(size_t max) {
    std::string s(Uniform(max + 1), '\0');
    for (char& c : s) c = static_cast<char>(Uniform(256));
    return s;
  }

  // Valid UTF-8 (libprotobuf refuses anything else in texts).
  std::string Text() {
    // Quotes, backslashes and control characters need JSON escapes; the others include UTF-8
    // sequences of two, three and four bytes. Only whole sequences are joined, so the text stays
    // valid.
    static const char* const kPieces[] = {"a", "Z", "0", " ", "\"", "\\", "<", "&", "\n", "\xC3\xA9",
                                          "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\x7F", "\x01"};
    std::string s;
    // Up to 11 pieces. Empty texts come from both branches: 1/4 + 3/4 * 1/12 = 5/16 of the draws.
    const size_t n = OneIn(4) ? 0 : Uniform(12);
    for (size_t i = 0; i < n; ++i) s += kPieces[Uniform(std::size(kPieces))];
    return s;
  }

  std::string RandomFixed(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(Uniform(256));
    return s;
  }

  // An instant from 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z.
  void Time(pb::Timestamp* ts) {
    constexpr int64_t kMin = -62135596800, kMax = 253402300799;
    switch (Uniform(6)) {
      case 0: ts->set_seconds(kMin); break;
      case 1: ts->set_seconds(kMax); break;
      case 2: ts->set_seconds(-static_cast<int64_t>(Uniform(1000000))); break;  // just before 1970
      case 3: ts->set_seconds(0); break;
      // Both ends can be drawn, hence the + 1. Cases 4 and 5 land here, a third of the draws.
      default: ts->set_seconds(kMin + static_cast<int64_t>(Uniform(static_cast<uint64_t>(kMax - kMin + 1))));
    }
    // Nanoseconds count forward even before 1970: seconds -1 with nanos 500000000 is half a second
    // before the epoch.
    ts->set_nanos(OneIn(3) ? 0 : static_cast<int32_t>(Uniform(1000000000)));
  }

  int32_t EnumNumber(const pb::EnumDescriptor* e) {
    switch (Uniform(4)) {
      // Gives -1000 to -1. The next case gives 0 to 99, which may or may not have a name; half of
      // the draws pick a declared value.
      case 0: return -static_cast<int32_t>(Uniform(1000)) - 1;
      case 1: return static_cast<int32_t>(Uniform(100));
      default: return e->value(static_cast<int>(Uniform(static_cast<uint64_t>(e->value_count()))))->number();
    }
  }

  uint64_t Number(int bits) {
    uint64_t v;
    switch (Uniform(4)) {
      case 0: v = 0; break;
      // Small values fall on both sides of 128, where a varint grows from one byte to two.
      case 1: v = Uniform(200); break;
      default: v = rng_();
    }
    // Keeps the low bits; for 32 the mask is 0xFFFFFFFF. 64 is left out because shifting a 64-bit
    // value by 64 is undefined.
    if (bits < 64) v &= (uint64_t{1} << bits) - 1;
    return v;
  }

 private:
  void FillField(pb::Message* m, const pb::Reflection* r, const pb::FieldDescriptor* f) {
    const std::string kind = f->options().GetExtension(tovu::codegen::kind);
    const bool required = f->options().GetExtension(tovu::codegen::required);
    const bool repeated = f->is_repeated();
    // Lists get 0 to 3 elements.
    const int count = repeated ? static_cast<int>(Uniform(4)) : 1;
    for (int i = 0; i < count; ++i) {
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          std::string v;
          if (kind == "uuid") {
            v = RandomFixed(16);
            if (OneIn(4)) v.assign(16, '\0');
          } else if (kind == "optional_uuid") {
            // Leaves the field unset. Half of the optional identifiers are absent, 1/8 are present
            // but all zero, and 3/8 are random.
            if (OneIn(2)) continue;
            v = OneIn(4) ? std::string(16, '\0') : RandomFixed(16);
          } else if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
            v = OneIn(3) ? std::string() : Bytes(40);
          } else {
            v = Text();
          }
          if (repeated) {
            r->AddString(m, f, v);
          } else {
            r->SetString(m, f, v);
          }
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
          const bool is_time = f->message_type()->full_name() == "google.protobuf.Timestamp";
          // Of the optional records, half are absent, 3/8 are filled and 1/8 are present but
          // empty. Required ones skip this draw.
          if (!repeated && !required && OneIn(2)) continue;  // absent
          pb::Message* inner = repeated ? r->AddMessage(m, f) : r->MutableMessage(m, f);
          if (is_time) {
            Time(static_cast<pb::Timestamp*>(inner));
          } else if (required || !OneIn(4)) {
            Fill(inner);
          } else {
            // Present but empty, except for the always-present fields inside.
            FillAlwaysPresent(inner);
          }
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_ENUM: {
          int32_t v = OneIn(3) ? 0 : EnumNumber(f->enum_type());
          if (repeated) {
            r->AddEnumValue(m, f, v);
          } else {
            r->SetEnumValue(m, f, v);
          }
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_UINT64:
          r->SetUInt64(m, f, Number(64));
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT32:
          r->SetUInt32(m, f, static_cast<uint32_t>(Number(32)));
          break;
        // Number(63) is at most 2^63 - 1, so negating it can't overflow.
        case pb::FieldDescriptor::CPPTYPE_INT64:
          // Negative numbers take ten bytes on the wire.
          r->SetInt64(m, f, OneIn(3) ? -static_cast<int64_t>(Number(63)) : static_cast<int64_t>(Number(64)));
          break;
        case pb::FieldDescriptor::CPPTYPE_INT32:
          r->SetInt32(m, f, static_cast<int32_t>(static_cast<uint32_t>(Number(32))));
          break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          if (repeated) {
            r->AddBool(m, f, OneIn(2));
          } else {
            r->SetBool(m, f, OneIn(2));
          }
          break;
        default:
          // Marks the test as failed but goes on, so a schema that gains another field type is
          // noticed.
          ADD_FAILURE() << "field type not covered: " << f->full_name();
      }
    }
  }

  // The fields a record holds even when nothing was set: identifiers and
  // required records and times (their zero values).
  void FillAlwaysPresent(pb::Message* m) {
    const pb::Descriptor* d = m->GetDescriptor();
    const pb::Reflection* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (f->is_repeated()) continue;
      // An unset field would be an empty string, not 16 zero bytes.
      if (f->options().GetExtension(tovu::codegen::kind) == "uuid") r->SetString(m, f, std::string(16, '\0'));
      if (f->options().GetExtension(tovu::codegen::required)) {
        pb::Message* inner = r->MutableMessage(m, f);
        if (f->message_type()->full_name() == "google.protobuf.Timestamp") {
          // The zero time is the start of year 1; a Timestamp left at its default would mean 1970.
          static_cast<pb::Timestamp*>(inner)->set_seconds(-62135596800);
        } else {
          // Follows required records only, so optional ones inside stay absent.
          FillAlwaysPresent(inner);
        }
      }
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace tovu::testing
