// The triggers editor's rows past its first page, read on a thread of its
// own while the window is already up: the window opens as soon as the rows
// of its first screen are read, however many triggers there are.
//
// The thread reads a page at a time (MappingPages), holding the database
// only for the page, and lays each row out (its height in the window's
// font) before it hands the row over, so the window's thread neither reads
// nor measures them. Rows are handed over in the listing's order: they come
// after every row of the first page and of each earlier hand-over.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "database.h"
#include "mappings.h"
#include "result.h"
#include "trigger_table.h"

namespace brevora {

// The table's row for a row of the listing, taking its texts over (the
// listing does not use it again). A sensitive replacement is opened with the
// signed-in user's key; one that will not open shows the marker and keeps
// its sealed bytes (a line on the error stream says why).
TriggerRow row_from_listing(Connection& db, ListedMapping& listed);

class TriggerRowLoader {
 public:
  // Rows read at a time.
  static constexpr size_t kPageSize = 2048;

  // Starts the thread: it counts the stored rows, then reads on from where
  // `pages` stands; `already_read` rows of the count are in the table.
  TriggerRowLoader(DatabaseHandle db, MappingPages pages, size_t already_read);
  // Stops reading (within a page) and waits for the thread.
  ~TriggerRowLoader();
  TriggerRowLoader(const TriggerRowLoader&) = delete;
  TriggerRowLoader& operator=(const TriggerRowLoader&) = delete;

  // From now on the thread lays each row out with `text_height` before
  // handing it over, those read already included. Until then it holds the
  // rows back (finish() excepted). `text_height` is called on the loader's
  // thread and must stay usable until the loader is destroyed.
  void measure_with(TextHeight text_height);
  // The rows handed over since the last call, in order; does not wait.
  std::vector<TriggerRow> take();
  // Waits until every row is read and gives all not taken yet (laid out when
  // measure_with was called, else with no height).
  std::vector<TriggerRow> finish();
  // True once every row has been read and taken.
  bool finished();
  // The rows not yet taken, as far as known: the count at the start less the
  // rows read before and taken since (exact once every row is read). Waits
  // for the count the first time.
  size_t rows_left();
  // Why reading stopped before the end, once (the rows read until then are
  // handed over as usual).
  std::optional<Error> take_failure();

 private:
  void run();
  // Hands `held` over, laid out, unless no layout is known yet and more rows
  // are to come; the last hand-over waits for the layout (or finish()).
  void hand_over(std::vector<TriggerRow>& held, bool last);

  DatabaseHandle db_;
  MappingPages pages_;
  const size_t already_read_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stopping_{false};
  bool finish_asked_ = false;
  TextHeight text_height_;
  std::optional<size_t> stored_;  // the count
  size_t taken_ = 0;
  std::vector<TriggerRow> ready_;
  bool read_all_ = false;  // every row is in ready_ or taken
  std::optional<Error> failure_;
  std::thread thread_;
};

}  // namespace brevora
