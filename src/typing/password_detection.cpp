/*
 * Finds out whether the focused control is a password field and where its caret is, by asking UI
 * Automation on one dedicated worker thread. Askers queue a request on a channel and wait a
 * bounded time for its reply, while the worker also records what it learns in caches that later
 * questions can use. Password answers carry a stamp of two counters, one for focus events and one
 * for changes of the focused element, and are refused once either has moved. A WinEvent hook
 * raises the first counter, and the worker raises the second when it compares elements. Until
 * ensure_started has run there is no channel, and questions fail at once.
 */
#include "password_detection.h"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "console.h"

namespace brevora {

namespace {

// SetThreadDescription is looked up at run time because older Windows releases do not export it;
// there the thread simply stays unnamed.
void name_this_thread(const wchar_t* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  if (auto set =
          reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription"))))
    set(GetCurrentThread(), name);
}

// COM must already be initialised on the calling thread, which run_worker sees to before it calls
// its factory.
Result<ComPtr<uia::IUIAutomation>> create_system_automation() {
  ComPtr<uia::IUIAutomation> automation;
  const HRESULT hr = CoCreateInstance(uia::CLSID_CUIAutomation, nullptr, CLSCTX_INPROC_SERVER, uia::IID_IUIAutomation,
                                      reinterpret_cast<void**>(automation.put()));
  if (FAILED(hr)) return Error(hresult_message(hr));
  if (!automation) return Error("no automation object");
  return automation;
}

// The first four values of a caret range's rectangles are the left and top
// of its first rectangle.
std::optional<ScreenPointF> first_rectangle_corner(SAFEARRAY* rectangles) {
  // From here the function owns the array and destroys it itself, so the caller must not free it.
  if (!rectangles) return std::nullopt;
  std::optional<ScreenPointF> point;
  void* data = nullptr;
  if (SUCCEEDED(SafeArrayAccessData(rectangles, &data))) {
    LONG lower = 0;
    LONG upper = 0;
    if (FAILED(SafeArrayGetLBound(rectangles, 1, &lower))) lower = 0;
    // A failed upper bound becomes lower - 1, which makes the count 0, so no value is read.
    if (FAILED(SafeArrayGetUBound(rectangles, 1, &upper))) upper = lower - 1;
    const LONG count = upper - lower + 1;
    // Bounds 0 and 3 give a count of 4, one whole rectangle; an empty array has bounds 0 and -1, a
    // count of 0, and yields no point.
    if (count >= 4) {
      const double* values = static_cast<const double*>(data);
      point = ScreenPointF{values[0], values[1]};
    }
    // The access lock has to be released first: SafeArrayDestroy refuses an array that is still
    // locked.
    SafeArrayUnaccessData(rectangles);
  }
  SafeArrayDestroy(rectangles);
  return point;
}

// Gives up with an empty result at the first step that fails, which is what sends
// element_caret_point to its fallback.
std::optional<ScreenPointF> caret_range_point(uia::IUIAutomationElement& element) {
  ComPtr<uia::IUIAutomationTextPattern2> pattern;
  // An element without this pattern can report success and still hand back null, so the pointer is
  // tested as well as the code.
  if (FAILED(element.GetCurrentPatternAs(uia::kTextPattern2Id, uia::IID_IUIAutomationTextPattern2,
                                         reinterpret_cast<void**>(pattern.put()))) ||
      !pattern)
    return std::nullopt;
  BOOL is_active = FALSE;
  ComPtr<uia::IUIAutomationTextRange> range;
  if (FAILED(pattern->GetCaretRange(&is_active, range.put())) || !range) return std::nullopt;
  SAFEARRAY* rectangles = nullptr;
  if (FAILED(range->GetBoundingRectangles(&rectangles))) return std::nullopt;
  return first_rectangle_corner(rectangles);
}

}  // namespace

// ---- Channel -------------------------------------------------------------------

Status RequestChannel::send(PasswordDetectionRequest request) {
  // The closed test and the push share one lock, so no request can land in the queue after close()
  // has emptied it, where nobody would answer it.
  std::lock_guard lock(mutex_);
  if (closed_) return Error("sending on a closed channel");
  queue_.push_back(std::move(request));
  ready_.notify_one();
  return success();
}

std::optional<PasswordDetectionRequest> RequestChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // The wait ends with an empty queue only when the channel is closed, so an empty result tells
  // the worker to stop.
  if (queue_.empty()) return std::nullopt;
  PasswordDetectionRequest request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

void RequestChannel::close() {
  std::deque<PasswordDetectionRequest> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // Dropping the queued requests outside the lock wakes their askers.
}

// ---- Caches ------------------------------------------------------------------------

AnswerStamp PasswordFieldCache::current_stamp() const {
  // This mutex guards the element counter; the focus counter is a global atomic, so the event hook
  // can raise it without waiting for the cache.
  std::lock_guard lock(mutex_);
  return AnswerStamp{focus_change_count(), element_changes_};
}

// Entries are keyed by the context's caret alone. A new answer for the same caret replaces the old
// one whatever its focus, and the focus kept in the entry is left for lookup to compare.
void PasswordFieldCache::store(const FocusContext& context, DetectionClock::time_point now, bool is_password,
                               AnswerStamp stamp) {
  std::lock_guard lock(mutex_);
  entries_[context.caret] = Entry{now, is_password, context.focus, stamp};
}

// Stamps the answer with the counters as they stand now, which suits an answer known to be
// current. One that took time to obtain needs a stamp chosen as in PasswordDetection::answer.
void PasswordFieldCache::store(const FocusContext& context, DetectionClock::time_point now, bool is_password) {
  store(context, now, is_password, current_stamp());
}

AnswerStamp PasswordFieldCache::note_element_change() {
  std::lock_guard lock(mutex_);
  // Entries stamped before this no longer match in lookup; they are outdated without being erased.
  ++element_changes_;
  return AnswerStamp{focus_change_count(), element_changes_};
}

std::optional<bool> PasswordFieldCache::lookup(const FocusContext& context, DetectionClock::time_point now,
                                               std::optional<DetectionClock::duration> max_age) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(context.caret);
  if (found == entries_.end()) return std::nullopt;
  // An answer about another focused control says nothing about this one,
  // nor one from before the focus last moved.
  if (found->second.focus != context.focus) return std::nullopt;
  // An entry stamped with 5 focus changes and 2 element changes is refused as soon as either count
  // differs, even if the focus has since returned to the same control.
  if (found->second.stamp != AnswerStamp{focus_change_count(), element_changes_}) return std::nullopt;
  // Without max_age an answer of any age will do, provided its focus and stamp match; an age
  // exactly at the limit still passes.
  if (max_age && now - found->second.answered_at > *max_age) return std::nullopt;
  return found->second.is_password;
}

void PasswordFieldCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

size_t PasswordFieldCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void AutomationCaretCache::store(DetectionClock::time_point now, ScreenPointF point) {
  std::lock_guard lock(mutex_);
  answered_at_ = now;
  point_ = point;
}

void AutomationCaretCache::clear_answer_time() {
  std::lock_guard lock(mutex_);
  // point_ keeps its old value, but fresh() returns nothing while there is no time.
  answered_at_.reset();
}

std::optional<ScreenPointF> AutomationCaretCache::fresh(DetectionClock::time_point now,
                                                        DetectionClock::duration max_age) const {
  std::lock_guard lock(mutex_);
  if (!answered_at_ || now - *answered_at_ > max_age) return std::nullopt;
  return point_;
}

// ---- Automation questions ----------------------------------------------------------

void report_no_focused_element(HRESULT hr) {
  write_stderr_line("[password_detection] GetFocusedElement failed: " +
                    (FAILED(hr) ? hresult_message(hr) : std::string("no focused element")));
}

// A property that cannot be read counts as not a password.
bool element_is_password(uia::IUIAutomationElement& element) {
  BOOL is_password = FALSE;
  if (FAILED(element.get_CurrentIsPassword(&is_password))) return false;
  return is_password != FALSE;
}

// Asks on the calling thread and leaves the caches alone, unlike the worker's answer methods.
bool focused_element_is_password(uia::IUIAutomation& automation) {
  ComPtr<uia::IUIAutomationElement> element;
  const HRESULT hr = automation.GetFocusedElement(element.put());
  if (FAILED(hr) || !element) {
    report_no_focused_element(hr);
    return false;
  }
  return element_is_password(*element.get());
}

std::optional<ScreenPointF> element_caret_point(uia::IUIAutomationElement& element) {
  // The caret's own rectangle is preferred. Failing that, the control's top left corner stands in,
  // so a control at left 200, top 340 gives (200.0, 340.0) wherever its caret is.
  if (auto point = caret_range_point(element)) return point;
  RECT bounds{};
  if (SUCCEEDED(element.get_CurrentBoundingRectangle(&bounds)))
    return ScreenPointF{static_cast<double>(bounds.left), static_cast<double>(bounds.top)};
  return std::nullopt;
}

std::optional<ScreenPointF> focused_caret_point(uia::IUIAutomation& automation) {
  ComPtr<uia::IUIAutomationElement> element;
  if (FAILED(automation.GetFocusedElement(element.put())) || !element) return std::nullopt;
  return element_caret_point(*element.get());
}

// ---- Worker ------------------------------------------------------------------------

PasswordDetection::PasswordDetection(AutomationFactory factory, DetectionNow now)
    : factory_(std::move(factory)), now_(std::move(now)) {}

// Any thread may call this repeatedly. Only one worker is ever started, and a worker that has
// ended is not replaced: later questions then fail to send.
void PasswordDetection::ensure_started() {
  std::call_once(start_once_, [this] {
    auto channel = std::make_shared<RequestChannel>();
    try {
      // The detached thread keeps using this object, so the object must outlive it;
      // password_detection() never deletes its instance for that reason.
      std::thread([this, channel] { run_worker(channel); }).detach();
    } catch (const std::system_error& e) {
      write_stderr_line(std::string("CRITICAL: Failed to spawn password detection thread: ") + e.what());
      fatal_error("Failed to spawn password detection thread - application cannot continue");
    }
    // Published only once the thread exists, so no question can be queued without a worker to take
    // it.
    std::lock_guard lock(channel_mutex_);
    channel_ = std::move(channel);
  });
}

// Stays true after shutdown or a failed worker start-up, because channel_ is never reset.
bool PasswordDetection::started() const {
  std::lock_guard lock(channel_mutex_);
  return channel_ != nullptr;
}

void PasswordDetection::run_worker(std::shared_ptr<RequestChannel> channel) {
  name_this_thread(L"password-detection");
  // Whatever ends the worker, later questions must fail to send rather than
  // wait for an answer that never comes.
  struct CloseOnExit {
    // The reference stays valid because run_worker's own shared pointer outlives its locals.
    RequestChannel& channel;
    ~CloseOnExit() { channel.close(); }
  } close_on_exit{*channel};

  ComApartment apartment(COINIT_APARTMENTTHREADED);
  if (!apartment.ok()) {
    write_stderr_line("[password_detection] CoInitializeEx failed: " + hresult_message(apartment.result()));
    return;
  }
  auto created = factory_();
  if (!created) {
    write_stderr_line("[password_detection] CoCreateInstance(CUIAutomation) failed: " + created.error().full_message());
    return;
  }
  ComPtr<uia::IUIAutomation> automation = std::move(*created);

  while (auto request = channel->receive()) {
    // Shutdown waits its turn in the queue: requests ahead of it are answered, and those behind it
    // are dropped when the channel closes.
    if (std::holds_alternative<Shutdown>(*request)) break;
    if (auto* check = std::get_if<CheckPassword>(&*request))
      answer(*automation.get(), *check);
    else if (auto* caret = std::get_if<CaretPosition>(&*request))
      answer(*automation.get(), *caret);
  }
  // The automation objects go before the apartment they live in.
  last_element_ = ComPtr<uia::IUIAutomationElement>();
  automation = ComPtr<uia::IUIAutomation>();
}

// Serves both kinds of question, so a caret question can also outdate the cached password answers.
// Callers need only test the returned element; `result` is there for the error message.
ComPtr<uia::IUIAutomationElement> PasswordDetection::focused_element(uia::IUIAutomation& automation, HRESULT& result) {
  ComPtr<uia::IUIAutomationElement> element;
  result = automation.GetFocusedElement(element.put());
  if (FAILED(result)) element = ComPtr<uia::IUIAutomationElement>();
  // Another element than at the last question: the focus moved inside a
  // window without a focus event, as forms drawn by the application do.
  BOOL same = FALSE;
  // A comparison that fails counts as a different element, which costs a fresh question rather
  // than risking an outdated answer.
  const bool known = element && last_element_ &&
                     SUCCEEDED(automation.CompareElements(element.get(), last_element_.get(), &same)) && same;
  // Going from an element to none, or back, is a change too; none followed by none is not.
  if (!known && (element || last_element_)) field_cache_.note_element_change();
  last_element_ = element;
  return element;
}

void PasswordDetection::answer(uia::IUIAutomation& automation, CheckPassword& check) {
  HRESULT hr = S_OK;
  ComPtr<uia::IUIAutomationElement> element = focused_element(automation, hr);
  bool is_password = false;
  if (element)
    is_password = element_is_password(*element.get());
  else
    report_no_focused_element(hr);
  // An element change seen just now voids older answers, not this one; a
  // focus change since the question was asked voids this one too.
  AnswerStamp stamp = field_cache_.current_stamp();
  // Asked at 7 focus changes and answered at 8, the entry keeps the asker's stamp of 7 and lookup
  // refuses it. If only the element count rose, from 3 to 4, the current stamp is used and the
  // entry is valid.
  if (stamp.focus_changes != check.asked.focus_changes) stamp = check.asked;
  // Stored before the reply goes out, so an asker that stopped waiting can still find the answer
  // at its next lookup.
  field_cache_.store(check.context, now_(), is_password, stamp);
  check.reply.send(is_password);
}

void PasswordDetection::answer(uia::IUIAutomation& automation, CaretPosition& caret) {
  HRESULT hr = S_OK;
  ComPtr<uia::IUIAutomationElement> element = focused_element(automation, hr);
  const std::optional<ScreenPointF> point = element ? element_caret_point(*element.get()) : std::nullopt;
  // Finding no point also withdraws the previous one, which belonged to an earlier question and
  // could be somewhere else by now.
  if (point)
    caret_cache_.store(now_(), *point);
  else
    caret_cache_.clear_answer_time();
  caret.reply.send(point);
}

// A request that cannot be sent comes back as an error; one that gets no answer in time comes back
// as an empty optional.
Result<std::optional<bool>> PasswordDetection::ask_password(const FocusContext& context,
                                                            DetectionClock::duration wait) {
  std::shared_ptr<RequestChannel> channel;
  {
    // The lock covers only the copy of the pointer, so other threads are not held up while this
    // one waits for its answer.
    std::lock_guard lock(channel_mutex_);
    channel = channel_;
  }
  if (!channel) return Error("sending on a closed channel");
  OneShot<bool> answer;
  // The stamp is taken at the time of asking, which lets the worker notice a focus change that
  // happened while the request was queued.
  if (auto sent = channel->send(CheckPassword{context, answer.sender(), field_cache_.current_stamp()}); !sent)
    return sent.error();
  return answer.wait_until(DetectionClock::now() + wait);
}

// The outer optional is empty when no answer came in time; the inner one is empty when the worker
// answered but found no point.
Result<std::optional<std::optional<ScreenPointF>>> PasswordDetection::ask_caret(DetectionClock::duration wait) {
  std::shared_ptr<RequestChannel> channel;
  {
    std::lock_guard lock(channel_mutex_);
    channel = channel_;
  }
  if (!channel) return Error("sending on a closed channel");
  OneShot<std::optional<ScreenPointF>> answer;
  if (auto sent = channel->send(CaretPosition{answer.sender()}); !sent) return sent.error();
  return answer.wait_until(DetectionClock::now() + wait);
}

// Returns without waiting for the worker. A failed send is ignored, since a closed channel means
// the worker has already stopped taking requests.
void PasswordDetection::shutdown() {
  std::shared_ptr<RequestChannel> channel;
  {
    std::lock_guard lock(channel_mutex_);
    channel = channel_;
  }
  if (channel) (void)channel->send(Shutdown{});
  field_cache_.clear();
  caret_cache_.clear_answer_time();
}

// ---- Focus changes -------------------------------------------------------------------

namespace {

std::atomic<uint64_t> g_focus_changes{0};
// Guards the two hook handles below. The event callback never takes it, which is why the counter
// and the callback pointer are atomics.
std::mutex g_focus_watch_mutex;
HWINEVENTHOOK g_focus_watch = nullptr;
HWINEVENTHOOK g_foreground_watch = nullptr;
std::atomic<FocusMoved> g_on_focus_moved{nullptr};

// The object the focus was last seen on; only the watching thread reads it.
struct FocusedObject {
  HWND window = nullptr;
  LONG object = 0;
  LONG child = 0;
  bool operator==(const FocusedObject&) const = default;
};
std::optional<FocusedObject> g_last_focused;

void report_focus_moved() {
  // Loaded once, so the pointer that was tested is the one called even if another thread replaces
  // it meanwhile.
  if (FocusMoved moved = g_on_focus_moved.load()) moved();
}

void CALLBACK on_focus_event(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG child, DWORD, DWORD) {
  if (event == EVENT_SYSTEM_FOREGROUND) {
    // Not every program reports its focus when it comes to the front.
    g_last_focused.reset();
    // With the last object forgotten, the next focus event is reported even if it names the same
    // object as before.
    report_focus_moved();
    return;
  }
  if (event != EVENT_OBJECT_FOCUS) return;
  // Counted before the repeat test: two events in a row for one object raise the counter by 2 and
  // so outdate cached answers, but call the callback only once.
  note_focus_change();
  const FocusedObject now{window, object, child};
  if (g_last_focused == now) return;
  g_last_focused = now;
  report_focus_moved();
}

}  // namespace

uint64_t focus_change_count() { return g_focus_changes.load(std::memory_order_acquire); }

void note_focus_change() { g_focus_changes.fetch_add(1, std::memory_order_acq_rel); }

Status install_focus_change_watch(FocusMoved on_moved) {
  std::lock_guard lock(g_focus_watch_mutex);
  g_on_focus_moved.store(on_moved);
  // When the watch is already installed, a call only replaces the callback.
  if (g_focus_watch) return success();
  g_last_focused.reset();
  // Out-of-context events are delivered to the thread that installs the hook, through its message
  // loop, so that thread must pump messages.
  g_focus_watch =
      SetWinEventHook(EVENT_OBJECT_FOCUS, EVENT_OBJECT_FOCUS, nullptr, on_focus_event, 0, 0, WINEVENT_OUTOFCONTEXT);
  if (!g_focus_watch) return last_error("Failed to watch focus changes");
  if (on_moved)
    g_foreground_watch = SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr, on_focus_event, 0,
                                         0, WINEVENT_OUTOFCONTEXT);
  if (on_moved && !g_foreground_watch) return last_error("Failed to watch foreground changes");
  return success();
}

// Windows requires this to run on the thread that installed the hooks. Clearing the handles makes
// a second call harmless and lets the watch be installed again.
void remove_focus_change_watch() {
  std::lock_guard lock(g_focus_watch_mutex);
  if (g_focus_watch) UnhookWinEvent(std::exchange(g_focus_watch, nullptr));
  if (g_foreground_watch) UnhookWinEvent(std::exchange(g_foreground_watch, nullptr));
}

PasswordDetection& password_detection() {
  static PasswordDetection* detection = new PasswordDetection(create_system_automation);
  return *detection;
}

void ensure_password_detection() { password_detection().ensure_started(); }
void shutdown_password_detection() { password_detection().shutdown(); }

// Tries a recent cached answer, then the worker, then a cached answer of any age, and returns
// false if none of them knows. It can block the caller for up to kPasswordAnswerWait.
bool ask_is_password_field(PasswordDetection& detection, const FocusContext& context) {
  if (auto cached = detection.field_cache().lookup(context, detection.now(), kPasswordAnswerFresh)) return *cached;
  detection.ensure_started();
  auto answer = detection.ask_password(context, kPasswordAnswerWait);
  if (!answer) {
    // Where automation is missing every key would fail the same way: one
    // line says it, and the style checks alone go on guarding.
    static std::once_flag reported;
    std::call_once(reported, [&] {
      write_stderr_line("[password_detection] Failed to send lookup request: " + answer.error().full_message());
    });
    return false;
  }
  if (*answer) return **answer;
  // No answer came in time. An older one is still usable here because lookup checks that neither
  // the focus nor the element has changed since; only its age is disregarded.
  return detection.field_cache().lookup(context, detection.now(), std::nullopt).value_or(false);
}

}  // namespace brevora
