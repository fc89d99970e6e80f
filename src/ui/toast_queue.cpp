/*
 * Carries toasts from any thread to whoever calls take_queued_toast, in the order sent. A sender
 * and a receiver share one locked queue, and each sits in a process-wide slot with its own mutex.
 * init_toast_channel must run first: until then a sent toast is dropped with a line on stderr, and
 * taking yields nothing. Locks are taken slot first, then queue.
 */
#include "toast_queue.h"

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "console.h"
#include "loop_wake.h"
#include "result.h"

namespace brevora {
namespace {

// ---- The channel: many senders, one receiver -----------------------------------

struct ToastQueue {
  std::mutex mutex;
  std::deque<ToastMessage> messages;
  bool receiver_alive = true;
};

class ToastSender {
 public:
  explicit ToastSender(std::shared_ptr<ToastQueue> queue) : queue_(std::move(queue)) {}
  Status send(ToastMessage toast) const {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_alive) return Error("sending on a closed channel");
    queue_->messages.push_back(std::move(toast));
    return success();
  }

 private:
  std::shared_ptr<ToastQueue> queue_;
};

class ToastReceiver {
 public:
  explicit ToastReceiver(std::shared_ptr<ToastQueue> queue) : queue_(std::move(queue)) {}
  ToastReceiver(ToastReceiver&&) = default;
  ToastReceiver& operator=(ToastReceiver&&) = default;
  ~ToastReceiver() {
    // A moved-from receiver holds no queue, so its end must not close the channel that its
    // successor now reads.
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_alive = false;
  }
  std::optional<ToastMessage> try_receive() const {
    std::lock_guard lock(queue_->mutex);
    if (queue_->messages.empty()) return std::nullopt;
    ToastMessage toast = std::move(queue_->messages.front());
    queue_->messages.pop_front();
    return toast;
  }

 private:
  std::shared_ptr<ToastQueue> queue_;
};

// Process-wide and never destroyed: senders on other threads may still run
// while the process exits.
struct ChannelSlots {
  std::mutex sender_mutex;
  std::optional<ToastSender> sender;
  std::mutex receiver_mutex;
  std::optional<ToastReceiver> receiver;
};

ChannelSlots& slots() {
  static ChannelSlots* instance = new ChannelSlots;
  return *instance;
}

}  // namespace

// ---- Sending -------------------------------------------------------------------

void send_toast(ToastMessage toast) {
  ChannelSlots& s = slots();
  std::lock_guard lock(s.sender_mutex);
  if (!s.sender) {
    write_stderr_line("Toast notification system not initialized");
    return;
  }
  // The loop is woken only after the toast is in the queue; woken earlier, it could find nothing
  // and leave the toast waiting for a later pass.
  if (Status sent = s.sender->send(std::move(toast)); !sent)
    write_stderr_line("Failed to send toast notification: " + sent.error().message());
  else
    wake_main_loop();
}

void show_toast(std::string message, bool is_error) {
  send_toast(ToastMessage{"Brevora", std::move(message), is_error});
}
void show_toast_text(std::string_view message, bool is_error) { show_toast(std::string(message), is_error); }
void show_toast_str(std::string_view message, ToastLevel level) { show_toast_text(message, is_error_level(level)); }
void show_toast_level(std::string message, ToastLevel level) { show_toast(std::move(message), is_error_level(level)); }

void init_toast_channel() {
  auto queue = std::make_shared<ToastQueue>();
  ChannelSlots& s = slots();
  {
    // The receiver goes in first, so a send that succeeds on the new queue already has its reader.
    // On a repeated call, replacing the old receiver closes its queue, and sends through the old
    // sender fail with an error until that is replaced too.
    std::lock_guard lock(s.receiver_mutex);
    s.receiver.emplace(queue);
  }
  std::lock_guard lock(s.sender_mutex);
  s.sender.emplace(queue);
}

std::optional<ToastMessage> take_queued_toast() {
  ChannelSlots& s = slots();
  std::lock_guard lock(s.receiver_mutex);
  if (!s.receiver) return std::nullopt;
  return s.receiver->try_receive();
}

}  // namespace brevora
