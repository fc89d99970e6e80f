// The one retry rule every cloud request of a sync run follows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "capture_stderr.h"
#include "result.h"
#include "sync_pacing.h"

using namespace brevora;
using namespace std::chrono_literals;

namespace {

// Drives retry_sync_request with a scripted request that counts its own calls, then checks the
// outcome, the number of calls and the retry lines printed to stderr. CaptureStderr has to exist
// before the call, since those lines are read back from it afterwards. The waits here are a few
// milliseconds, so using up the attempts costs almost no time. The cap of 3ms lies between two
// doublings of 1ms, which lets a test see it cut the third wait.
SyncPacing short_waits() {
  SyncPacing pacing;
  pacing.first_retry_wait = 1ms;
  pacing.max_retry_wait = 3ms;
  return pacing;
}

// Fails with `failure` for the first `failures` calls, then answers 7.
struct FlakyRequest {
  const char* failure;
  int failures;
  int calls = 0;
  Result<int> operator()() {
    ++calls;
    if (calls <= failures) return Error(failure);
    return 7;
  }
};

}  // namespace

TEST(SyncRetries, TriesUntilSuccessOrTheLastAttemptAndStopsAtOnceOnAnErrorNotWorthRetrying) {
  struct Case {
    const char* name;
    const char* failure;
    int failures;
    int expected_calls;
    bool succeeds;
  } cases[] = {
      {"succeeds at once", "Request timeout after 15 s", 0, 1, true},
      {"succeeds on the last attempt", "Request timeout after 15 s", kSyncAttempts - 1, kSyncAttempts, true},
      {"fails every attempt", "Request timeout after 15 s", kSyncAttempts + 2, kSyncAttempts, false},
      {"refused for good", "Firestore permission denied (status: 403)", kSyncAttempts, 1, false},
  };
  for (const Case& c : cases) {
    CaptureStderr captured;
    FlakyRequest request{c.failure, c.failures};
    // The lambda holds the request by reference, so the calls counted during the retries can be
    // read from this same object below.
    Result<int> outcome = retry_sync_request(short_waits(), [&] { return request(); });
    EXPECT_EQ(request.calls, c.expected_calls) << c.name;
    EXPECT_EQ(static_cast<bool>(outcome), c.succeeds) << c.name;
    if (!outcome) {
      EXPECT_EQ(outcome.error().message(), c.failure) << c.name;
    }
    std::string said = captured.text();
    size_t retries = 0;
    for (size_t at = said.find("Retry attempt"); at != std::string::npos; at = said.find("Retry attempt", at + 1))
      ++retries;
    // A retry line belongs to a wait between two calls, so n calls print n - 1 of them: the last
    // failure and a refusal print none.
    EXPECT_EQ(retries, static_cast<size_t>(c.expected_calls - 1)) << c.name;
  }
}

TEST(SyncRetries, WaitsDoubleFromTheFirstAndNeverExceedTheLongest) {
  CaptureStderr captured;
  FlakyRequest request{"Request timeout after 15 s", kSyncAttempts};
  (void)retry_sync_request(short_waits(), [&] { return request(); });
  const std::string said = captured.text();
  // Plain doubling would give 1, 2 and 4ms; the cap turns the 4 into 3.
  for (const char* line : {"[SYNC_ERROR] Retry attempt 1 failed, waiting 1ms before retry",
                           "[SYNC_ERROR] Retry attempt 2 failed, waiting 2ms before retry",
                           "[SYNC_ERROR] Retry attempt 3 failed, waiting 3ms before retry"})
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
}
