/*
 * Turns listed mappings into table rows and passes them from a background thread to the window's
 * thread. run() counts the stored rows, reads page after page and gives each to hand_over(), which
 * measures the rows and moves them into ready_, where take() and finish() collect them. mutex_
 * guards what both sides share and changed_ wakes whichever side waits; the database has a lock of
 * its own, held for the count and then for one page at a time.
 */
#include "trigger_row_loader.h"

#include <algorithm>

#include "console.h"
#include "encryption.h"
#include "text.h"

namespace brevora {

TriggerRow row_from_listing(Connection& db, ListedMapping& listed) {
  StoredMapping& mapping = listed.mapping;
  TriggerRow row;
  row.id = mapping.id;
  // Copied before the next line moves the string away: this one stays as stored while the row's
  // trigger can be edited.
  row.stored_trigger = mapping.trigger;
  row.trigger = std::move(mapping.trigger);
  row.is_sensitive = mapping.is_sensitive;
  row.replacement_type = mapping.replacement_type;
  row.created_at = listed.created_at;
  row.updated_at = mapping.updated_at;
  if (mapping.unreadable) {
    // The raw bytes need not be valid UTF-8, so a sanitized copy is shown and the bytes themselves
    // go unaltered into kept_data.
    row.replacement = sanitize_utf8(std::string(mapping.raw_data.begin(), mapping.raw_data.end()));
    row.kept_data = std::move(mapping.raw_data);
    row.kept_sensitive_flag = listed.sensitive_flag.value_or(mapping.is_sensitive ? 1 : 0);
  } else if (mapping.is_sensitive) {
    auto opened = get_replacement_text(db, mapping);
    if (opened) {
      row.replacement = *opened;
      // Wipes the opened copy only; the row goes on holding the text in clear.
      secure_clear(*opened);
    } else {
      write_stderr_line("Failed to decrypt sensitive mapping for trigger '" + row.trigger +
                        "': " + opened.error().full_message());
      row.replacement = std::string(kDecryptionErrorMarker);
      row.kept_data = std::move(mapping.encrypted);
    }
  } else {
    row.replacement = std::move(mapping.plaintext).value_or("");
  }
  return row;
}

TriggerRowLoader::TriggerRowLoader(DatabaseHandle db, MappingPages pages, size_t already_read)
    : db_(std::move(db)), pages_(std::move(pages)), already_read_(already_read) {
  // Started in the body, once every member is constructed, because run() uses them at once.
  thread_ = std::thread([this] { run(); });
}

TriggerRowLoader::~TriggerRowLoader() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex although it is atomic: otherwise a waiter that has just tested its
    // condition could miss the notification and sleep on, and the join would hang.
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TriggerRowLoader::measure_with(TextHeight text_height) {
  {
    std::lock_guard lock(mutex_);
    text_height_ = std::move(text_height);
  }
  changed_.notify_all();
}

std::vector<TriggerRow> TriggerRowLoader::take() {
  std::lock_guard lock(mutex_);
  taken_ += ready_.size();
  return std::exchange(ready_, {});
}

std::vector<TriggerRow> TriggerRowLoader::finish() {
  std::unique_lock lock(mutex_);
  // Releases a last hand_over() still waiting for a layout; without it the wait below would not
  // end if measure_with() was never called.
  finish_asked_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return read_all_; });
  taken_ += ready_.size();
  return std::exchange(ready_, {});
}

bool TriggerRowLoader::finished() {
  std::lock_guard lock(mutex_);
  return read_all_ && ready_.empty();
}

size_t TriggerRowLoader::rows_left() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stored_ || read_all_; });
  if (read_all_) return ready_.size();
  const size_t counted = stored_.value_or(0);
  const size_t gone = already_read_ + taken_;
  // With 5000 counted, 100 read before and 2048 taken, 2852 are left. Rows inserted after the
  // count, or a failed count, can make that too low, so the answer is at least what lies in
  // ready_.
  return std::max(counted > gone ? counted - gone : 0, ready_.size());
}

std::optional<Error> TriggerRowLoader::take_failure() {
  std::lock_guard lock(mutex_);
  return std::exchange(failure_, std::nullopt);
}

void TriggerRowLoader::run() {
  size_t stored = 0;
  {
    auto db = db_.lock();
    // A count that fails leaves only the estimate of the rows to come at 0.
    if (auto count = db->prepare("SELECT COUNT(*) FROM mappings"); count && count->step().value_or(false))
      stored = static_cast<size_t>(std::max<int64_t>(0, count->column_int64(0)));
  }
  {
    std::lock_guard lock(mutex_);
    stored_ = stored;
  }
  changed_.notify_all();

  std::vector<TriggerRow> held;
  bool more = true;
  while (more && !stopping_) {
    {
      auto db = db_.lock();
      auto next = pages_.next(*db, kPageSize, [&](ListedMapping& listed) {
        held.push_back(row_from_listing(*db, listed));
      });
      if (!next) {
        // Taken while the database is locked; no method here locks the two in the opposite order,
        // which could deadlock.
        std::lock_guard lock(mutex_);
        failure_ = std::move(next).error();
        more = false;
      } else {
        more = *next;
      }
    }
    hand_over(held, !more);
  }
  {
    std::lock_guard lock(mutex_);
    read_all_ = true;
  }
  changed_.notify_all();
}

void TriggerRowLoader::hand_over(std::vector<TriggerRow>& held, bool last) {
  TextHeight text_height;
  {
    std::unique_lock lock(mutex_);
    if (last) changed_.wait(lock, [this] { return text_height_ || finish_asked_ || stopping_; });
    // Copied so that measuring runs without the mutex and take() is not held up by it.
    text_height = text_height_;
  }
  // The rows stay in `held`, which run() goes on filling, and are measured together once a layout
  // is known.
  if (!text_height && !last) return;
  if (text_height) {
    for (TriggerRow& row : held) {
      if (stopping_) return;
      if (row.height <= 0) row.height = shown_row_height(row, text_height);
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (ready_.empty()) {
      ready_ = std::move(held);
    } else {
      ready_.reserve(ready_.size() + held.size());
      std::move(held.begin(), held.end(), std::back_inserter(ready_));
    }
    // A moved-from vector has no promised content, and run() appends the next page to this one.
    held.clear();
  }
  changed_.notify_all();
}

}  // namespace brevora
