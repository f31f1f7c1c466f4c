/*
 * Runs the pause sequence and the retry loop that uses it. The loop is driven by functions passed
 * in: one makes the call, one tells whether its error means busy, and an optional one does the
 * waiting. The tests supply that last one to record or cut short the pauses. A result that is not
 * busy ends the loop, and so does an ended context.
 */
#include "client/busy_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "api/tovu.rec.h"

namespace tovu {
namespace {

using namespace std::chrono_literals;
using Status = api::EnvelopeAck_ReceptionStatus;

TEST(BusyBackoffTest, PausesGrowByHalfUntilTenSeconds) {
  BusyBackoff b;
  std::vector<int64_t> got;
  // Each pause is 3/2 of the one before, with halves of a nanosecond dropped: 854296875 gives
  // 1281445312. Growth stops once a pause has passed ten seconds, so 9.73 s still grows to
  // 14.596463007 s, which then repeats.
  for (int i = 0; i < 17; ++i) got.push_back(b.Next().count());
  const std::vector<int64_t> want = {
      50000000,   75000000,   112500000,  168750000,  253125000,   379687500,
      569531250,  854296875,  1281445312, 1922167968, 2883251952,  4324877928,
      6487316892, 9730975338, 14596463007, 14596463007, 14596463007,
  };
  EXPECT_EQ(got, want);
}

const base::Error kServerTooBusy = base::Error::New("SERVERTOOBUSY error: busy");

TEST(BusyBackoffTest, RetriesTheSameCallWhileBusy) {
  int calls = 0;
  std::vector<base::Duration> pauses;
  auto r = RetryWhileBusy<Status>(
      base::Context::Background(),
      [&]() -> base::Result<Status> {
        if (++calls <= 3) return base::Fail(kServerTooBusy);
        return Status::ACCEPTED;
      },
      [](const base::Error& err) { return err == kServerTooBusy; },
      [&](base::Duration d) {
        // Returning true means the pause ran its full length, so the loop may call again. Three
        // busy replies give three pauses and a fourth call.
        pauses.push_back(d);
        return true;
      });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Status::ACCEPTED);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(pauses, (std::vector<base::Duration>{50ms, 75ms, 112500us}));
}

TEST(BusyBackoffTest, OtherErrorsEndAtOnce) {
  const base::Error timeout = base::Error::New("nats: timeout");
  int calls = 0;
  auto r = RetryWhileBusy<Status>(
      base::Context::Background(),
      [&]() -> base::Result<Status> {
        ++calls;
        return base::Fail(timeout);
      },
      [](const base::Error& err) { return err == kServerTooBusy; });
  EXPECT_EQ(r.error(), timeout);
  EXPECT_EQ(calls, 1);
}

TEST(BusyBackoffTest, EndedContextStopsTheRetries) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int calls = 0;
  auto busy_call = [&]() -> base::Result<Status> {
    ++calls;
    return base::Fail(kServerTooBusy);
  };
  auto is_busy = [](const base::Error& err) { return err == kServerTooBusy; };
  // Cancelled during a pause: the real wait ends early with the context's error.
  auto r = RetryWhileBusy<Status>(ctx, busy_call, is_busy, [&, c = cancel](base::Duration d) {
    // Cancelling inside the wait makes WaitFor return at once, so the wait reports false and no
    // second call follows. The caller gets the context's error, not the busy one.
    c();
    return !ctx->Done().WaitFor(d);
  });
  EXPECT_EQ(r.error(), base::ErrCanceled);
  EXPECT_EQ(calls, 1);
  // Ended before: no call at all.
  r = RetryWhileBusy<Status>(ctx, busy_call, is_busy);
  EXPECT_EQ(r.error(), base::ErrCanceled);
  // The counter is shared with the first run, so 1 means the second run added nothing.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tovu
