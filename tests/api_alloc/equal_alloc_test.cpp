// Equal allocates nothing: this program replaces the global operator new
// with one that counts, and compares large equal envelopes and records with
// every kind of field, equal and unequal, in every argument shape.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "api/control/control.rec.h"
#include "api/tovu.rec.h"

namespace {

// Replaces the global operator new for the whole program and uses the count to show that Equal
// allocates nothing. BigEnvelope and MakeEveryKind build equal records in separate buffers, and
// CountDuring reads this counter before and after the comparisons. Records are therefore built
// before the measured stretch, and the results are checked after it, so that neither is counted.
// Memory taken directly with malloc does not show in the count.
std::atomic<long> g_allocations{0};

// operator new may not return null, so failure becomes bad_alloc. A request for 0 bytes is raised
// to 1, because malloc(0) may return null without having failed.
void* Allocate(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

// The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at
// alignment 64 become (100 + 63) / 64 * 64 = 128.
void* AllocateAligned(std::size_t n, std::align_val_t al) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
// Does not go through Allocate: its exception would leave a noexcept function and end the program.
// This form reports failure by returning null.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n, std::align_val_t al) { return AllocateAligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return AllocateAligned(n, al); }
// Every replaced form of new gets its memory from malloc or aligned_alloc, and free takes back
// both, so all forms of delete can be the same. They must be replaced along with new, or memory
// would go back to an allocator it did not come from.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace tovu::api {
namespace {

using namespace ::tovu::record;

// An envelope at the fragment limit: 1000 items of 768 bytes in 10 events,
// each item in a buffer of its own.
Envelope BigEnvelope() {
  Envelope env;
  env.ID.bytes[0] = 1;
  for (int e = 0; e < 10; ++e) {
    UUID id;
    id.bytes[15] = static_cast<uint8_t>(e);
    env.EventIDs.push_back(id);
    Event& ev = env.Events.emplace_back();
    ev.ID = id;
    ev.Type = "sample";
    ev.Index = static_cast<uint64_t>(e);
    ev.ItemCount = 100;
    ev.Checksum = Checksum(0x1234u + static_cast<uint32_t>(e));
    // The letters run from a to z and start again, so item 27 is filled with b and neighbouring
    // items differ.
    for (int i = 0; i < 100; ++i) ev.Items.push_back(Item::FromString(std::string(768, static_cast<char>('a' + i % 26))));
  }
  env.Last = true;
  return env;
}

// Records that hold every kind of field between them.
struct EveryKind {
  Actor actor;
  ProcessFilter filter;
  ActorLogRequest log;
  EnvelopePosition position;
  PMProcess pm;
  EmitterEnvelopeState state;
  Account account;
  // Byte strings, signed numbers and bus records inside control records.
  control::OctetStreamList octets;
  control::AccountUpdateRequest update;
  control::PMProcessQueryReply processes;
};

// Uses fixed values only, so two calls give equal records that share no buffers. The strings are
// long enough to need heap memory, so a copy made inside Equal would be counted.
EveryKind MakeEveryKind() {
  EveryKind k;
  k.actor.ID.bytes[3] = 3;
  k.actor.Name = std::string(100, 'n');  // beyond the short-string buffer
  k.actor.Kind = Actor_Kind::WORKER;
  k.actor.Roles = {"admin", std::string(64, 'r')};
  k.actor.LastSeen = base::Time::Date(2020, 3, 2, 12, 0, 0, 5);
  k.actor.Online = true;
  k.actor.Config.emplace_back().Key = std::string(40, 'k');
  k.filter.ID = {UUID(), k.actor.ID};
  k.filter.CreatedFrom = base::Time::Unix(-5, 7);
  k.filter.Status = {Process_Status::RUNNING, static_cast<Process_Status>(42)};
  k.filter.ResultAcked = {true, false, true};
  k.log.EnvelopeID = k.actor.ID;
  k.log.Context.emplace().NodeID = std::string(50, 'x');
  k.log.Messages.emplace_back().Text = std::string(70, 't');
  k.position.EventPositions.resize(3);
  k.position.EventPositions[2].Index = 9;
  // Present but holding the zero time, which is not the same as absent.
  k.pm.Process.CreatedAt = base::Time();
  k.pm.Logs.emplace_back().Message.Text = std::string(30, 'm');
  k.state.ProcessCreatedAt = base::Time::Unix(1, 0);
  // Puts the big envelope behind two optional records, so comparing the state has to go through
  // both and then through all the items.
  k.state.Response.emplace().Fragment.emplace() = BigEnvelope();
  k.account.APIKey = std::string(80, 's');
  k.octets.Chunks.emplace_back().Data = base::Bytes::FromString(std::string(300, 'd'));
  k.octets.Chunks.emplace_back().Index = -4;
  k.octets.Progression = -1;
  // Has to come after the key is set: the test later changes the last character of the key in this
  // copy, which needs a key that is not empty.
  k.update.Account = k.account;
  k.update.Expire = base::Time::Unix(-86400, 1);
  k.processes.PMProcessList = {k.pm, k.pm};
  return k;
}

// Takes the callable by reference as it is; wrapping it in a std::function could allocate and
// spoil the count. Allocations by other threads during the call would be included.
long CountDuring(const auto& f) {
  const long before = g_allocations.load();
  f();
  return g_allocations.load() - before;
}

TEST(EqualAllocations, LargeEnvelopes) {
  const Envelope a = BigEnvelope();
  const Envelope b = BigEnvelope();
  Envelope c = BigEnvelope();
  // The change is in the last item of the last event and keeps the length of 768, so neither an
  // early difference nor a size can settle the comparison.
  c.Events[9].Items[99] = Item::FromString(std::string(768, 'z'));
  const Message* as_message = &b;
  // Both start with the opposite of the expected result, so they fail if the comparisons do not
  // run.
  bool equal = false, unequal = true;
  EXPECT_EQ(CountDuring([&] {
              // Covers a reference, a pointer, the static form and the common base type. Since &&
              // stops at the first false and || at the first true, all the shapes are tried only
              // as long as each gives the expected answer.
              equal = a.Equal(b) && a.Equal(&b) && Envelope::Equal(&a, as_message) && a.Equal(*as_message);
              unequal = a.Equal(c) || Envelope::Equal(nullptr, &a) || a.Equal(nullptr);
            }),
            0);
  EXPECT_TRUE(equal);
  EXPECT_FALSE(unequal);
  // The counter sees allocations: the text form makes one.
  std::string text;
  EXPECT_GT(CountDuring([&] { text = a.Events[0].Type + a.String(); }), 0);
}

TEST(EqualAllocations, EveryKindOfField) {
  const EveryKind a = MakeEveryKind();
  const EveryKind b = MakeEveryKind();
  EveryKind c = MakeEveryKind();
  // Changes the final s to t. The key is masked in the text form but must still count in Equal.
  c.account.APIKey.back() = 't';
  c.update.Account.APIKey.back() = 't';
  bool all = false;
  EXPECT_EQ(CountDuring([&] {
              // The last operand compares with a null pointer to a different record type, which
              // must give unequal without touching the pointer.
              all = a.actor.Equal(b.actor) && a.filter.Equal(b.filter) && a.log.Equal(b.log) &&
                    a.position.Equal(b.position) && a.pm.Equal(b.pm) && a.state.Equal(b.state) &&
                    a.account.Equal(b.account) && !a.account.Equal(c.account) && a.octets.Equal(b.octets) &&
                    a.update.Equal(b.update) && !a.update.Equal(c.update) && a.processes.Equal(b.processes) &&
                    !a.actor.Equal(static_cast<const ActorReadyMsg*>(nullptr));
            }),
            0);
  EXPECT_TRUE(all);
}

}  // namespace
}  // namespace tovu::api
