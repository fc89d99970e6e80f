// The password and caret questions through the real channel and worker,
// answered by a stand-in automation service of the test's own (Wine has no
// CUIAutomation): answers within the wait, late answers that land in the
// cache, the 2 s freshness, a focus change inside one window (seen by the
// system's focus events or by UI Automation), the caret from a text range
// or the element's bounds, and a worker that has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "password_detection.h"

namespace brevora {
namespace {

using namespace std::chrono_literals;

// What the stand-in service answers; shared with the test thread.
struct Behaviour {
  // Copied into an element when the element is created, so changing it later simulates a focus
  // move without altering elements already handed out.
  std::atomic<int> focused_id{1};  // which element has the focus
  std::atomic<bool> is_password{false};
  std::atomic<bool> focus_fails{false};
  std::atomic<int> delay_ms{0};
  // Tells a cached answer from a new question: a reply that leaves this count unchanged did not
  // reach the automation service.
  std::atomic<int> focused_calls{0};
  std::atomic<bool> has_text_pattern{false};
  std::vector<double> caret_rectangles;  // set before the question
  RECT bounds{100, 200, 300, 220};
};

template <typename Interface>
class Counted : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the member no longer exists once the object has deleted
    // itself.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  virtual ~Counted() = default;

 private:
  // Starts at 1, the reference of whoever called new. That is why a fresh object can be stored
  // straight into an out parameter without AddRef.
  std::atomic<ULONG> references_{1};
};

#define NOT_USED(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }

// A caret range whose one working method returns the given doubles as a SAFEARRAY, in UI
// Automation's layout of left, top, width and height per rectangle. The values are not checked, so
// a test can supply an empty or an incomplete rectangle.
class StandInRange : public Counted<uia::IUIAutomationTextRange> {
 public:
  explicit StandInRange(std::vector<double> values) : values_(std::move(values)) {}
  NOT_USED(Clone, uia::IUIAutomationTextRange**)
  NOT_USED(Compare, uia::IUIAutomationTextRange*, BOOL*)
  NOT_USED(CompareEndpoints, uia::TextPatternRangeEndpoint, uia::IUIAutomationTextRange*, uia::TextPatternRangeEndpoint,
           int*)
  NOT_USED(ExpandToEnclosingUnit, uia::TextUnit)
  NOT_USED(FindAttribute, uia::TEXTATTRIBUTEID, VARIANT, BOOL, uia::IUIAutomationTextRange**)
  NOT_USED(FindText, BSTR, BOOL, BOOL, uia::IUIAutomationTextRange**)
  NOT_USED(GetAttributeValue, uia::TEXTATTRIBUTEID, VARIANT*)
  HRESULT STDMETHODCALLTYPE GetBoundingRectangles(SAFEARRAY** rectangles) override {
    *rectangles = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(values_.size()));
    if (!*rectangles) return E_OUTOFMEMORY;
    // With no values the loop does not run and the caller gets a valid array of length zero, which
    // is a different case from a null array.
    for (LONG i = 0; i < static_cast<LONG>(values_.size()); ++i) SafeArrayPutElement(*rectangles, &i, &values_[i]);
    return S_OK;
  }

 private:
  std::vector<double> values_;
};

// Leads from the element to the caret range. The range gets its own copy of the values, so it
// stays valid after the pattern has been released.
class StandInTextPattern : public Counted<uia::IUIAutomationTextPattern2> {
 public:
  explicit StandInTextPattern(std::vector<double> values) : values_(std::move(values)) {}
  NOT_USED(RangeFromPoint, POINT, uia::IUIAutomationTextRange**)
  NOT_USED(RangeFromChild, uia::IUIAutomationElement*, uia::IUIAutomationTextRange**)
  NOT_USED(GetSelection, uia::IUIAutomationTextRangeArray**)
  NOT_USED(GetVisibleRanges, uia::IUIAutomationTextRangeArray**)
  NOT_USED(get_DocumentRange, uia::IUIAutomationTextRange**)
  NOT_USED(get_SupportedTextSelection, uia::SupportedTextSelection*)
  NOT_USED(RangeFromAnnotation, uia::IUIAutomationElement*, uia::IUIAutomationTextRange**)
  HRESULT STDMETHODCALLTYPE GetCaretRange(BOOL* is_active, uia::IUIAutomationTextRange** range) override {
    *is_active = TRUE;
    *range = new StandInRange(values_);
    return S_OK;
  }

 private:
  std::vector<double> values_;
};

// The focused element as it was when asked for: its id is fixed at creation, while the password
// flag, the bounds and the text pattern are read from the shared behaviour at the time of the
// call.
class StandInElement : public Counted<uia::IUIAutomationElement> {
 public:
  explicit StandInElement(Behaviour& behaviour) : id(behaviour.focused_id), behaviour_(behaviour) {}
  const int id;
  NOT_USED(SetFocus)
  NOT_USED(GetRuntimeId, SAFEARRAY**)
  NOT_USED(FindFirst, uia::TreeScope, uia::IUIAutomationCondition*, uia::IUIAutomationElement**)
  NOT_USED(FindAll, uia::TreeScope, uia::IUIAutomationCondition*, uia::IUIAutomationElementArray**)
  NOT_USED(FindFirstBuildCache, uia::TreeScope, uia::IUIAutomationCondition*, uia::IUIAutomationCacheRequest*,
           uia::IUIAutomationElement**)
  NOT_USED(FindAllBuildCache, uia::TreeScope, uia::IUIAutomationCondition*, uia::IUIAutomationCacheRequest*,
           uia::IUIAutomationElementArray**)
  NOT_USED(BuildUpdatedCache, uia::IUIAutomationCacheRequest*, uia::IUIAutomationElement**)
  NOT_USED(GetCurrentPropertyValue, uia::PROPERTYID, VARIANT*)
  NOT_USED(GetCurrentPropertyValueEx, uia::PROPERTYID, BOOL, VARIANT*)
  NOT_USED(GetCachedPropertyValue, uia::PROPERTYID, VARIANT*)
  NOT_USED(GetCachedPropertyValueEx, uia::PROPERTYID, BOOL, VARIANT*)
  HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(uia::PATTERNID pattern, REFIID riid, void** object) override {
    *object = nullptr;
    // Both the pattern id and the interface id have to match. Since a missing pattern also returns
    // S_OK, the caller has to test the pointer and not just the result code.
    if (!behaviour_.has_text_pattern || pattern != uia::kTextPattern2Id ||
        !IsEqualIID(riid, uia::IID_IUIAutomationTextPattern2))
      return S_OK;  // no such pattern: success with no object
    *object = static_cast<uia::IUIAutomationTextPattern2*>(new StandInTextPattern(behaviour_.caret_rectangles));
    return S_OK;
  }
  NOT_USED(GetCachedPatternAs, uia::PATTERNID, REFIID, void**)
  NOT_USED(GetCurrentPattern, uia::PATTERNID, IUnknown**)
  NOT_USED(GetCachedPattern, uia::PATTERNID, IUnknown**)
  NOT_USED(GetCachedParent, uia::IUIAutomationElement**)
  NOT_USED(GetCachedChildren, uia::IUIAutomationElementArray**)
  NOT_USED(get_CurrentProcessId, int*)
  NOT_USED(get_CurrentControlType, uia::CONTROLTYPEID*)
  NOT_USED(get_CurrentLocalizedControlType, BSTR*)
  NOT_USED(get_CurrentName, BSTR*)
  NOT_USED(get_CurrentAcceleratorKey, BSTR*)
  NOT_USED(get_CurrentAccessKey, BSTR*)
  NOT_USED(get_CurrentHasKeyboardFocus, BOOL*)
  NOT_USED(get_CurrentIsKeyboardFocusable, BOOL*)
  NOT_USED(get_CurrentIsEnabled, BOOL*)
  NOT_USED(get_CurrentAutomationId, BSTR*)
  NOT_USED(get_CurrentClassName, BSTR*)
  NOT_USED(get_CurrentHelpText, BSTR*)
  NOT_USED(get_CurrentCulture, int*)
  NOT_USED(get_CurrentIsControlElement, BOOL*)
  NOT_USED(get_CurrentIsContentElement, BOOL*)
  HRESULT STDMETHODCALLTYPE get_CurrentIsPassword(BOOL* value) override {
    *value = behaviour_.is_password ? TRUE : FALSE;
    return S_OK;
  }
  NOT_USED(get_CurrentNativeWindowHandle, uia::UIA_HWND*)
  NOT_USED(get_CurrentItemType, BSTR*)
  NOT_USED(get_CurrentIsOffscreen, BOOL*)
  NOT_USED(get_CurrentOrientation, uia::OrientationType*)
  NOT_USED(get_CurrentFrameworkId, BSTR*)
  NOT_USED(get_CurrentIsRequiredForForm, BOOL*)
  NOT_USED(get_CurrentItemStatus, BSTR*)
  HRESULT STDMETHODCALLTYPE get_CurrentBoundingRectangle(RECT* value) override {
    *value = behaviour_.bounds;
    return S_OK;
  }

 private:
  Behaviour& behaviour_;
};

// The root object that the worker receives from the factory. It hands out a new element per focus
// question, so two elements for the same control are different objects and can be matched through
// CompareElements alone, not by pointer.
class StandInAutomation : public Counted<uia::IUIAutomation> {
 public:
  explicit StandInAutomation(Behaviour& behaviour) : behaviour_(behaviour) {}
  // The downcasts hold because GetFocusedElement below is the one source of elements in these
  // tests. Equal ids mean the same control.
  HRESULT STDMETHODCALLTYPE CompareElements(uia::IUIAutomationElement* first, uia::IUIAutomationElement* second,
                                            BOOL* are_same) override {
    *are_same = static_cast<StandInElement*>(first)->id == static_cast<StandInElement*>(second)->id;
    return S_OK;
  }
  NOT_USED(CompareRuntimeIds, SAFEARRAY*, SAFEARRAY*, BOOL*)
  NOT_USED(GetRootElement, uia::IUIAutomationElement**)
  NOT_USED(ElementFromHandle, uia::UIA_HWND, uia::IUIAutomationElement**)
  NOT_USED(ElementFromPoint, POINT, uia::IUIAutomationElement**)
  HRESULT STDMETHODCALLTYPE GetFocusedElement(uia::IUIAutomationElement** element) override {
    // Counted before the delay, so a test that sees the count rise knows that the question was
    // taken up, not that its answer is in the cache. Tests that need the answer wait for it
    // separately.
    ++behaviour_.focused_calls;
    // Sleeps on the calling thread, which holds up the worker just as a slow application would.
    if (const int delay = behaviour_.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    *element = nullptr;
    if (behaviour_.focus_fails) return E_FAIL;
    *element = new StandInElement(behaviour_);
    return S_OK;
  }

 private:
  Behaviour& behaviour_;
};

// A test clock: moves only when the test says so.
struct TestClock {
  // Atomic, so that another thread may read the time while the test moves it. Starting well above
  // zero leaves room for ages to be subtracted.
  std::atomic<int64_t> ms{1'000'000};
  DetectionClock::time_point now() const { return DetectionClock::time_point(std::chrono::milliseconds(ms.load())); }
};

class PasswordDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The worker refers to these after the test has ended: they live on.
    behaviour_ = new Behaviour();
    clock_ = new TestClock();
    // The lambdas capture these local pointers and not the fixture, because the fixture object is
    // destroyed at the end of the test while the worker may still call them.
    Behaviour* behaviour = behaviour_;
    TestClock* clock = clock_;
    detection_ = new PasswordDetection(
        [behaviour]() -> Result<ComPtr<uia::IUIAutomation>> {
          ComPtr<uia::IUIAutomation> automation;
          *automation.put() = new StandInAutomation(*behaviour);
          // The wrapper takes over the initial reference, so there is no extra AddRef or Release
          // here.
          return automation;
        },
        [clock] { return clock->now(); });
  }
  void TearDown() override { detection_->shutdown(); }

  // The question without the key-down's 10 ms limit, so a busy machine
  // cannot turn the answer into a time-out.
  bool ask_and_wait(const FocusContext& context) {
    // ask_password is called directly below, so the worker has to be running before the question
    // is sent.
    detection_->ensure_started();
    auto answer = detection_->ask_password(context, std::chrono::seconds(30));
    // Three layers: whether the question could be sent, whether an answer came in time, and the
    // answer itself. A failure or a time-out therefore reads as false, the same as a plain "no".
    return answer && *answer && **answer;
  }
  bool wait_for_calls(int count) {
    // Up to 2000 polls of 5 ms, about 10 s of real time; the test clock does not move meanwhile.
    for (int i = 0; i < 2000 && behaviour_->focused_calls < count; ++i) std::this_thread::sleep_for(5ms);
    return behaviour_->focused_calls >= count;
  }
  bool wait_for_answer(const FocusContext& context, bool expected) {
    for (int i = 0; i < 2000; ++i) {
      // The lookup gives an optional, so a missing or stale entry equals neither true nor false
      // and the wait goes on until a fresh entry holds the expected value.
      if (detection_->field_cache().lookup(context, clock_->now(), kPasswordAnswerFresh) == expected) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool wait_for_cache(const FocusContext& context) {
    for (int i = 0; i < 1000; ++i) {
      // Without an age limit, an entry of any age and either value ends the wait.
      if (detection_->field_cache().lookup(context, clock_->now(), std::nullopt)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  Behaviour* behaviour_ = nullptr;
  TestClock* clock_ = nullptr;
  PasswordDetection* detection_ = nullptr;
  // Invented handles that serve as cache keys. They differ, so an answer stored for one field
  // cannot be found for the other.
  const FocusContext user_name_{reinterpret_cast<HWND>(0x1001), reinterpret_cast<HWND>(0x1001)};
  const FocusContext password_{reinterpret_cast<HWND>(0x1002), reinterpret_cast<HWND>(0x1002)};
};

TEST_F(PasswordDetectionTest, AnswerIsCachedAndFreshForTwoSeconds) {
  // The flag is turned off further down while the cached answer stays true, so a true reply after
  // that can have come from the cache alone.
  behaviour_->is_password = true;
  EXPECT_FALSE(detection_->started());
  EXPECT_TRUE(ask_and_wait(password_));
  EXPECT_TRUE(detection_->started());
  EXPECT_EQ(behaviour_->focused_calls, 1);

  // Fresh for 2 s, 2.000 s included: no new question.
  behaviour_->is_password = false;
  // The age is now exactly 2000 ms, the last moment at which the entry still counts as fresh.
  clock_->ms += 2000;
  EXPECT_TRUE(ask_is_password_field(*detection_, password_));
  EXPECT_EQ(behaviour_->focused_calls, 1);

  // Older: asked again, and the new answer replaces the old one.
  clock_->ms += 1;
  (void)ask_is_password_field(*detection_, password_);
  // The reply to the question above is discarded because it depends on timing: the old answer if
  // the 10 ms run out, otherwise the new one. What counts is that a second question was sent and
  // that its answer reached the cache.
  ASSERT_TRUE(wait_for_calls(2));
  ASSERT_TRUE(wait_for_answer(password_, false));
  // The clock has not moved since the second answer was stored, so this is served from the cache
  // and the count stays at 2.
  EXPECT_FALSE(ask_is_password_field(*detection_, password_));
  EXPECT_EQ(behaviour_->focused_calls, 2);
}

TEST_F(PasswordDetectionTest, LateAnswerIsCachedAndUsedByTheNextKey) {
  behaviour_->is_password = true;
  // Thirty times the 10 ms limit, so the first question times out even on a fast machine.
  behaviour_->delay_ms = 300;
  // No answer within 10 ms and nothing cached: not a password field.
  EXPECT_FALSE(ask_is_password_field(*detection_, password_));
  // The worker finishes the question although nobody waits for it any more, and stores the result
  // under the context it was asked for.
  ASSERT_TRUE(wait_for_cache(password_));
  behaviour_->delay_ms = 0;
  EXPECT_TRUE(ask_is_password_field(*detection_, password_));
  EXPECT_EQ(behaviour_->focused_calls, 1) << "the next key used the late answer without asking";
}

TEST_F(PasswordDetectionTest, StaleAnswerOfAnyAgeDecidesWhenTheWorkerIsSlow) {
  behaviour_->is_password = true;
  EXPECT_TRUE(ask_and_wait(password_));
  // A minute is far beyond the 2 s limit, so a new question is sent. With the worker held up for
  // 300 ms it times out, and the old "yes" is used instead of falling back to "no".
  clock_->ms += 60'000;
  behaviour_->delay_ms = 300;
  behaviour_->is_password = false;
  EXPECT_TRUE(ask_is_password_field(*detection_, password_)) << "the old answer stands in for the late one";
}

TEST_F(PasswordDetectionTest, AnotherFocusedControlUnderTheSameCaretWindowIsAskedAbout) {
  // One window, one caret owner: the focus moves from the user name to the
  // password inside it.
  const FocusContext in_name{reinterpret_cast<HWND>(0x2000), reinterpret_cast<HWND>(0x2001)};
  // Same first handle, different second one. Both belong to the cache key, so this lookup must
  // miss the entry for the user name.
  const FocusContext in_password{reinterpret_cast<HWND>(0x2000), reinterpret_cast<HWND>(0x2002)};
  EXPECT_FALSE(ask_and_wait(in_name));
  EXPECT_EQ(ask_is_password_field(*detection_, in_name), false);
  EXPECT_EQ(behaviour_->focused_calls, 1);
  behaviour_->is_password = true;
  (void)ask_is_password_field(*detection_, in_password);
  // The service now answers true, yet the entry for the name field holds false. The rising count
  // shows that the miss led to a new question.
  ASSERT_TRUE(wait_for_calls(2)) << "the answer about the user-name field was not reused";
  ASSERT_TRUE(wait_for_answer(in_password, true));
  EXPECT_TRUE(ask_is_password_field(*detection_, in_password));
  // A different caret owner is a different entry as well.
  behaviour_->is_password = false;
  (void)ask_is_password_field(*detection_, user_name_);
  EXPECT_TRUE(wait_for_calls(3));
}

// Browser, Electron, WPF and UWP forms: the user name and the password are
// elements of one window, so the window handles stay the same when Tab
// moves from one to the other.
TEST_F(PasswordDetectionTest, FocusEventInsideOneWindowVoidsTheCachedAnswer) {
  // The same context is used for the whole test, so the key cannot reveal the focus move; only
  // voiding the entry can.
  const FocusContext form{reinterpret_cast<HWND>(0x3000), reinterpret_cast<HWND>(0x3000)};
  EXPECT_FALSE(ask_and_wait(form));
  EXPECT_FALSE(ask_is_password_field(*detection_, form));
  ASSERT_EQ(behaviour_->focused_calls, 1) << "the answer was reused";

  // The form, on a thread of its own, reports the focus moving to its
  // password element, as applications that draw their own controls do; the
  // watch hears it through the system. (A message-only window: the unit
  // tests have no display.)
  UniqueWindow form_window(CreateWindowExW(0, L"STATIC", L"Form", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr,
                                           GetModuleHandleW(nullptr), nullptr));
  ASSERT_TRUE(form_window);
  // Installed on the test thread, which is the thread that has to pump messages below for the
  // event to be delivered.
  ASSERT_TRUE(install_focus_change_watch());
  // Read before the event is raised, so that the comparison in the loop cannot miss it.
  const uint64_t before = focus_change_count();
  // The service is switched over before the event goes out, so a question that follows the event
  // already meets the password element.
  behaviour_->focused_id = 2;
  behaviour_->is_password = true;
  // The join ensures that the event has been raised before the loop starts looking for it. The
  // thread gets the bare handle; form_window keeps the ownership.
  std::thread([window = form_window.get()] { NotifyWinEvent(EVENT_OBJECT_FOCUS, window, OBJID_CLIENT, 2); }).join();
  bool seen = false;
  // Pumps and polls for up to about 10 s, since the event arrives asynchronously.
  for (int i = 0; i < 2000 && !seen; ++i) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    seen = focus_change_count() > before;
    if (!seen) std::this_thread::sleep_for(5ms);
  }
  // Removed before the assertion, because a failing ASSERT returns from the test at once and would
  // leave the watch installed for the tests that follow.
  remove_focus_change_watch();
  ASSERT_TRUE(seen) << "no focus event arrived";

  // The lookup accepts any age and the clock has not moved, so an empty result means that the
  // entry itself was voided.
  EXPECT_EQ(detection_->field_cache().lookup(form, clock_->now(), std::nullopt), std::nullopt)
      << "an answer from before the focus moved is void, whatever its age";
  (void)ask_is_password_field(*detection_, form);
  ASSERT_TRUE(wait_for_calls(2)) << "asked again";
  ASSERT_TRUE(wait_for_answer(form, true));
  EXPECT_TRUE(ask_is_password_field(*detection_, form));
}

TEST_F(PasswordDetectionTest, FocusedElementChangeSeenByAutomationVoidsTheCachedAnswer) {
  const FocusContext form{reinterpret_cast<HWND>(0x4000), reinterpret_cast<HWND>(0x4000)};
  EXPECT_FALSE(ask_and_wait(form));
  // Tab moves to the password element with no focus event of the system;
  // the next question to automation (here the caret, as at a match) sees
  // another element.
  behaviour_->focused_id = 2;
  behaviour_->is_password = true;
  // The caret question also asks for the focused element. It gets id 2 where the password question
  // had got id 1, and that difference voids the cached answer.
  ASSERT_TRUE(detection_->ask_caret(5s));
  EXPECT_EQ(detection_->field_cache().lookup(form, clock_->now(), std::nullopt), std::nullopt);
  (void)ask_is_password_field(*detection_, form);
  // The old entry held false, so a true answer here must come from the question just sent.
  ASSERT_TRUE(wait_for_answer(form, true));
  EXPECT_TRUE(ask_is_password_field(*detection_, form));
  // The same element again keeps the answer.
  const int calls = behaviour_->focused_calls;
  // The element is a new object but again has id 2, so it compares as the same and the password
  // answer is kept.
  ASSERT_TRUE(detection_->ask_caret(5s));
  EXPECT_TRUE(ask_is_password_field(*detection_, form));
  EXPECT_EQ(behaviour_->focused_calls, calls + 1) << "only the caret question";
}

TEST_F(PasswordDetectionTest, FailedFocusQueryAnswersNoAndIsCached) {
  behaviour_->focus_fails = true;
  EXPECT_FALSE(ask_and_wait(password_));
  EXPECT_FALSE(ask_is_password_field(*detection_, password_));
  // Compared with an optional holding false, not just tested for false: the entry has to exist, so
  // that a failing service is not asked again at each key.
  EXPECT_EQ(detection_->field_cache().lookup(password_, clock_->now(), std::nullopt), std::optional<bool>(false));
}

TEST_F(PasswordDetectionTest, AfterShutdownQuestionsFailToSend) {
  EXPECT_FALSE(ask_is_password_field(*detection_, password_));
  detection_->shutdown();
  // Checked immediately after shutdown, without waiting for the worker to finish.
  EXPECT_EQ(detection_->field_cache().size(), 0u);
  // The worker closes the channel on its way out.
  Result<std::optional<bool>> answer = std::optional<bool>();
  // The channel closes when the worker leaves, not within shutdown itself. Questions sent before
  // that may still be accepted, hence the retries.
  for (int i = 0; i < 1000; ++i) {
    answer = detection_->ask_password(password_, 10ms);
    if (!answer) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "sending on a closed channel");
  auto caret = detection_->ask_caret(20ms);
  EXPECT_FALSE(caret);
  // A question that cannot be sent, with the cache emptied, ends as "not a password field" and
  // does not raise an error to the caller.
  EXPECT_FALSE(ask_is_password_field(*detection_, password_));
}

TEST_F(PasswordDetectionTest, CaretComesFromTheCaretRangeElseFromTheElementBounds) {
  struct Case {
    const char* name;
    bool has_pattern;
    std::vector<double> rectangles;
    double x, y;
  };
  // The point is the left and top of the first rectangle: {412.5, 300.25, 1, 16} gives 412.5,
  // 300.25. With no complete rectangle of four values, or no text pattern, it falls back to the
  // top left corner of the element's bounds, 100, 200.
  const Case cases[] = {
      {"caret range", true, {412.5, 300.25, 1, 16}, 412.5, 300.25},
      {"several rectangles: the first", true, {10, 20, 1, 16, 50, 60, 1, 16}, 10, 20},
      {"range with no rectangle", true, {}, 100, 200},
      {"range with fewer than four values", true, {1, 2, 3}, 100, 200},
      {"no text pattern", false, {}, 100, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    behaviour_->has_text_pattern = c.has_pattern;
    // A plain vector without a lock. It may be changed here because the previous question has been
    // answered and the next is not yet sent.
    behaviour_->caret_rectangles = c.rectangles;
    detection_->ensure_started();
    auto answer = detection_->ask_caret(5s);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << "answered in time";
    ASSERT_TRUE(**answer) << "a point";
    // Behind the point lie three checks: the question was sent, it was answered in time, and there
    // was a caret to report.
    EXPECT_DOUBLE_EQ((***answer).x, c.x);
    EXPECT_DOUBLE_EQ((***answer).y, c.y);
    // The clock stands still through the loop, so the point of the row before would still pass as
    // fresh. Comparing x shows that it was replaced.
    auto cached = detection_->caret_cache().fresh(clock_->now(), kAutomationCaretFresh);
    ASSERT_TRUE(cached);
    EXPECT_DOUBLE_EQ(cached->x, c.x);
  }
  // No focused element: no point, and the cached point is no longer fresh.
  behaviour_->focus_fails = true;
  auto answer = detection_->ask_caret(5s);
  ASSERT_TRUE(answer && *answer);
  // An answer that says there is no point, as distinct from a time-out, which would leave the
  // outer optional empty.
  EXPECT_FALSE(**answer);
  // No time has passed on the test clock, so it is the failed query that ended the freshness of
  // the last point.
  EXPECT_FALSE(detection_->caret_cache().fresh(clock_->now(), kAutomationCaretFresh));
}

TEST_F(PasswordDetectionTest, AutomationCaretIsFreshFor120Milliseconds) {
  behaviour_->has_text_pattern = false;
  detection_->ensure_started();
  ASSERT_TRUE(detection_->ask_caret(5s));
  EXPECT_TRUE(detection_->caret_cache().fresh(clock_->now(), kAutomationCaretFresh));
  // Exactly 120 ms is still fresh and 121 ms is not; the limit is inclusive, like the 2 s one for
  // passwords.
  clock_->ms += 120;
  EXPECT_TRUE(detection_->caret_cache().fresh(clock_->now(), kAutomationCaretFresh));
  clock_->ms += 1;
  EXPECT_FALSE(detection_->caret_cache().fresh(clock_->now(), kAutomationCaretFresh));
}

TEST(PasswordDetectionStart, MissingAutomationEndsTheWorkerAndQuestionsFail) {
  auto* detection = new PasswordDetection(
      []() -> Result<ComPtr<uia::IUIAutomation>> { return Error("0x80040154 (Class not registered)"); });
  detection->ensure_started();
  Result<std::optional<bool>> answer = std::optional<bool>();
  // The worker needs a moment to call the factory, get the error and leave. Until then a question
  // may be accepted without an answer, so the test asks until sending fails.
  for (int i = 0; i < 1000; ++i) {
    answer = detection->ask_password(FocusContext{}, 10ms);
    if (!answer) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(answer) << "the worker has gone";
  // Without automation the key path still gets a usable "no".
  EXPECT_FALSE(ask_is_password_field(*detection, FocusContext{}));
}

TEST(PasswordDetectionStart, ConcurrentFirstCallsStartOneWorker) {
  std::atomic<int> created{0};
  Behaviour* behaviour = new Behaviour();
  auto* detection = new PasswordDetection([&created, behaviour]() -> Result<ComPtr<uia::IUIAutomation>> {
    ++created;
    ComPtr<uia::IUIAutomation> automation;
    *automation.put() = new StandInAutomation(*behaviour);
    return automation;
  });
  std::vector<std::thread> threads;
  // Eight threads race for the first start. The factory runs once per worker started, so its
  // counter shows how many there were.
  for (int i = 0; i < 8; ++i) threads.emplace_back([detection] { detection->ensure_started(); });
  for (auto& t : threads) t.join();
  // An answer proves that a worker has got past the factory, so the count is not read before the
  // first creation.
  auto answer = detection->ask_password(FocusContext{}, 5s);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(created, 1);
  detection->shutdown();
}

}  // namespace
}  // namespace brevora
