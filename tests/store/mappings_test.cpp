// Trigger rows: insert, list, exists, import, sensitive rows sealed with the
// user key, and rows that cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "auth_token.h"
#include "database.h"
#include "encryption.h"
#include "mappings.h"
#include "temp_dir.h"
#include "text.h"

namespace brevora {
namespace {

// Opens config.db in the fixture's temporary directory before each test. A test locks handle_ once
// and passes the connection on, so the helpers take a Connection and do not lock for themselves.
class MappingRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_.path() / L"config.db", {});
    ASSERT_TRUE(opened) << opened.error().full_message();
    handle_ = *opened;
  }

  // Stores a token for `uid`, the id that sensitive text is then sealed and opened with. A failed
  // ASSERT in here leaves only this helper; the calling test goes on.
  void sign_in(Connection& db, const std::string& uid) {
    AuthToken token;
    token.id_token = "id";
    token.email = "e@x.y";
    token.uid = uid;
    token.expires_at = 4102444800;
    token.hardware_id = "hw";
    token.created_at = 1;
    ASSERT_TRUE(store_auth_token(db, token));
  }

  // Sets just the trigger and the text; the other fields keep the defaults of StoredMapping, which
  // InsertListAndExists expects to list as not sensitive.
  StoredMapping plain(std::string trigger, std::string text) {
    StoredMapping m;
    m.trigger = std::move(trigger);
    m.plaintext = std::move(text);
    return m;
  }

  // Raw rows, as other writers (older versions, the cloud) may leave them.
  void insert_raw(Connection& db, std::string_view sql_values) {
    // The values are pasted in as SQL, so a test can store NULLs, blobs, casts and wrong types.
    // Each tuple must follow the column order named here.
    ASSERT_TRUE(db.execute(std::string("INSERT INTO mappings (trigger, replacement_type, replacement_data, "
                                       "is_sensitive, created_at, updated_at) VALUES ") +
                           std::string(sql_values)));
  }

  // Reads the column directly, past list_mappings, so a test can compare what is on disk with what
  // the listing says. EXPECT is used because ASSERT cannot return from a function that has a
  // result; an unknown trigger is recorded as a failure.
  std::vector<uint8_t> stored_data(Connection& db, std::string_view trigger) {
    auto stmt = db.prepare("SELECT replacement_data FROM mappings WHERE trigger = ?");
    EXPECT_TRUE(stmt->bind_text(1, trigger));
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->column_blob(0);
  }

  // The pointer leads into `rows` and is good only while that vector lives unchanged. It is null
  // when no row has the trigger, so tests assert it before use.
  const StoredMapping* find(const std::vector<StoredMapping>& rows, std::string_view trigger) {
    for (const auto& row : rows)
      if (row.trigger == trigger) return &row;
    return nullptr;
  }

  // Members are destroyed in reverse order, so handle_ lets go of the database before dir_ is torn
  // down.
  TempDir dir_;
  DatabaseHandle handle_;
};

TEST_F(MappingRows, EmptyTable) {
  auto db = handle_.lock();
  auto rows = list_mappings(*db);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  // The fallback is the opposite of the expected answer, so a query that fails also fails the
  // check instead of passing as "none".
  EXPECT_FALSE(has_sensitive_mappings(*db).value_or(true));
}

TEST_F(MappingRows, InsertListAndExists) {
  auto db = handle_.lock();
  auto id = insert_mapping(*db, plain("omw", "On my way! \xE2\x9C\x93"));
  ASSERT_TRUE(id) << id.error().full_message();

  auto rows = list_mappings(*db);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const StoredMapping& row = rows->front();
  EXPECT_EQ(row.id, *id);
  EXPECT_EQ(row.trigger, "omw");
  EXPECT_EQ(row.plaintext, "On my way! \xE2\x9C\x93");
  EXPECT_FALSE(row.encrypted);
  EXPECT_FALSE(row.is_sensitive);
  EXPECT_FALSE(row.unreadable);
  EXPECT_TRUE(row.updated_at);
  EXPECT_EQ(get_replacement_text(*db, row).value_or(""), "On my way! \xE2\x9C\x93");

  // Triggers match whole and by case: with "omw" stored, neither "OMW" nor its beginning "om"
  // exists.
  EXPECT_TRUE(mapping_exists(*db, "omw").value_or(false));
  EXPECT_FALSE(mapping_exists(*db, "OMW").value_or(true));
  EXPECT_FALSE(mapping_exists(*db, "om").value_or(true));

  // Stored as a BLOB, never as text.
  auto stmt = db->prepare("SELECT typeof(replacement_data) FROM mappings");
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_text(0), "blob");
}

TEST_F(MappingRows, InsertErrors) {
  auto db = handle_.lock();
  ASSERT_TRUE(insert_mapping(*db, plain("a", "x")));
  auto duplicate = insert_mapping(*db, plain("a", "y"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "Failed to insert mapping");

  // A row must bring the data its flag calls for: sealed bytes when sensitive, plaintext when not.
  // Each of these two rows has neither, so the flag alone decides which message comes back.
  StoredMapping sensitive;
  sensitive.trigger = "s";
  sensitive.is_sensitive = true;
  EXPECT_EQ(insert_mapping(*db, sensitive).error().message(), "Sensitive mapping missing encrypted data");
  StoredMapping empty;
  empty.trigger = "e";
  EXPECT_EQ(insert_mapping(*db, empty).error().message(), "Non-sensitive mapping missing plaintext data");
}

TEST_F(MappingRows, NewestRowsListFirst) {
  auto db = handle_.lock();
  // Inserted in neither the expected order nor its reverse, so the listing has to sort. Both times
  // are equal in each row, so this test does not tell which of them is the sort key.
  insert_raw(*db, "('old', 0, X'61', 0, 100, 100), ('new', 0, X'62', 0, 300, 300), ('mid', 0, X'63', 0, 200, 200)");
  auto rows = list_mappings(*db);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].trigger, "new");
  EXPECT_EQ((*rows)[1].trigger, "mid");
  EXPECT_EQ((*rows)[2].trigger, "old");
}

// The editor shows rows by the triggers' bytes and reads them in this order.
TEST_F(MappingRows, RowsByTriggerComeInByteOrderWithTheExtraColumns) {
  auto db = handle_.lock();
  // By bytes "B" (0x42) comes before "a" (0x61), "a" before the longer "ab", and the two accented
  // triggers, which start with 0xC3, after "zz". The four-byte character starts with 0xF0 and is
  // last.
  insert_raw(*db,
             "('b', 0, X'61', 0, 1, 1), ('B', 0, X'61', 0, 2, 2), ('ab', 0, X'61', 0, 3, 3), "
             "('a', 0, X'61', 0, NULL, 4), (CAST(X'C3A974C3A9' AS TEXT), 0, X'61', 0, 5, 5), "
             "(CAST(X'F09F9880' AS TEXT), 0, X'61', 1, 6, 6), ('zz', 0, X'61', 7, 7, 7), "
             "(CAST(X'C3A9' AS TEXT), 0, X'61', 0, 8, 8)");
  std::vector<std::string> order;
  std::vector<std::optional<int64_t>> created;
  std::vector<std::optional<int64_t>> flags;
  ASSERT_TRUE(visit_mappings(*db, MappingOrder::ByTrigger, [&](ListedMapping& row) {
    order.push_back(row.mapping.trigger);
    created.push_back(row.created_at);
    flags.push_back(row.sensitive_flag);
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "ab", "b", "zz", "\xC3\xA9", "\xC3\xA9t\xC3\xA9",
                                             "\xF0\x9F\x98\x80"}));
  // Index 1 is "a", stored with a NULL creation time; index 0 is "B", stored with 2.
  EXPECT_EQ(created[1], std::nullopt);
  EXPECT_EQ(created[0], 2);
  // Index 4 is "zz", whose flag 7 is neither 0 nor 1. The visitor gets the stored number, not one
  // reduced to true or false.
  EXPECT_EQ(flags[4], 7) << "an unreadable row keeps its flag as stored";
  EXPECT_EQ(flags[7], 1);

  std::vector<std::string> newest;
  ASSERT_TRUE(visit_mappings(*db, MappingOrder::NewestFirst,
                             [&](ListedMapping& row) { newest.push_back(row.mapping.trigger); }));
  ASSERT_EQ(newest.size(), 8u);
  EXPECT_EQ(newest.front(), "\xC3\xA9");
  // "a" has update time 4, which would put it mid-list. It is last because the creation time
  // decides, and SQLite ranks NULL below every other value, so a descending sort ends with it.
  EXPECT_EQ(newest.back(), "a");
}

// The editor reads its rows a page at a time; the pages together are the
// listing by trigger, every row once.
TEST_F(MappingRows, PagesByTriggerGiveEveryRowOnceInOrder) {
  auto db = handle_.lock();
  // Goes in as t9 down to t0, so insertion order is the reverse of the order by trigger. "T"
  // (0x54) still sorts before all of them (0x74).
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(insert_mapping(*db, plain("t" + std::to_string(9 - i), "x")));
  ASSERT_TRUE(insert_mapping(*db, plain("T", "capital first")));
  std::vector<std::string> whole;
  ASSERT_TRUE(visit_mappings(*db, MappingOrder::ByTrigger, [&](ListedMapping& row) {
    whole.push_back(row.mapping.trigger);
  }));
  // For the 11 rows: pages of one, pages that leave a short last one (3+3+3+2), a page of exactly
  // all rows, and a page larger than the table.
  for (size_t limit : {1, 3, 11, 50}) {
    MappingPages pages;
    std::vector<std::string> paged;
    int calls = 0;
    // next() says whether to ask again, and the last call may bring no rows: with pages of one,
    // the end may show only on a twelfth call. The cap of 30 leaves room for that and still stops
    // a loop that never ends.
    for (bool more = true; more; ++calls) {
      size_t before = paged.size();
      auto next = pages.next(*db, limit, [&](ListedMapping& row) { paged.push_back(row.mapping.trigger); });
      ASSERT_TRUE(next) << next.error().full_message();
      EXPECT_LE(paged.size() - before, limit);
      more = *next;
      ASSERT_LT(calls, 30) << "the pages do not end";
    }
    EXPECT_EQ(paged, whole) << "pages of " << limit;
    EXPECT_TRUE(pages.ended());
    // Asking again after the end is allowed: it succeeds, gives no row and says false once more.
    auto after = pages.next(*db, limit, [&](ListedMapping&) { ADD_FAILURE() << "a row after the end"; });
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
}

TEST_F(MappingRows, PagesSeeWhatIsWrittenAheadOfThem) {
  auto db = handle_.lock();
  for (const char* trigger : {"a", "c", "e", "g"}) ASSERT_TRUE(insert_mapping(*db, plain(trigger, "x")));
  MappingPages pages;
  std::vector<std::string> seen;
  auto collect = [&](ListedMapping& row) { seen.push_back(row.mapping.trigger); };
  // True is required here, since "e" and "g" are still to come; an error would count as false and
  // stop the test.
  ASSERT_TRUE(pages.next(*db, 2, collect).value_or(false));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
  // Between pages: one row behind the pages read, one ahead, one removed.
  ASSERT_TRUE(insert_mapping(*db, plain("b", "behind")));
  ASSERT_TRUE(insert_mapping(*db, plain("f", "ahead")));
  ASSERT_TRUE(db->execute("DELETE FROM mappings WHERE trigger = 'e'"));
  // An error ends this loop just as the last page does; rows lost that way show up in the
  // comparison below.
  while (pages.next(*db, 2, collect).value_or(false)) {
  }
  // Reading goes on after the last trigger seen, not at a row count. The table now holds a, b, c,
  // f, g, so skipping two rows would give "c" a second time. "b" sorts before "c" and is therefore
  // not seen.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c", "f", "g"}));
}

// Only a table without the UNIQUE constraint has rows with the same
// trigger; more of them than a page holds still come once each.
TEST_F(MappingRows, PagesGiveRowsOfOneTriggerOnceEachHoweverManyThereAre) {
  auto db = handle_.lock();
  // The table is built anew without UNIQUE on the trigger, as the usual one would refuse the
  // repeated "same" rows below.
  ASSERT_TRUE(db->execute("DROP TABLE mappings"));
  ASSERT_TRUE(db->execute(
      "CREATE TABLE mappings (id INTEGER PRIMARY KEY, trigger TEXT NOT NULL, replacement_type INTEGER DEFAULT 0, "
      "replacement_data BLOB NOT NULL, is_sensitive INTEGER DEFAULT 0, created_at INTEGER, updated_at INTEGER)"));
  // The column's TEXT affinity turns the number 42 into the text "42", while the blob X'00' stays
  // a blob. The creation times of the "same" rows rise from 1 to 5, in step with their text.
  insert_raw(*db,
             "('a', 0, X'61', 0, 1, 1), ('same', 0, X'31', 0, 1, 1), ('same', 0, X'32', 0, 2, 2), "
             "('same', 0, X'33', 0, 3, 3), ('same', 0, X'34', 0, 4, 4), ('same', 0, X'35', 0, 5, 5), "
             "('z', 0, X'61', 0, 1, 1), (42, 0, X'61', 0, 1, 1), (X'00', 0, X'61', 0, 1, 1)");
  // With pages of 2, the second page ends after same=5 and same=4. Going on at triggers greater
  // than "same" would lose the other three, so the position must also tell rows of one trigger
  // apart. With 7, the page ends exactly after the last "same".
  for (size_t limit : {1, 2, 3, 7}) {
    MappingPages pages;
    std::vector<std::string> paged;
    std::vector<int64_t> ids;
    int calls = 0;
    for (bool more = true; more; ++calls) {
      auto next = pages.next(*db, limit, [&](ListedMapping& row) {
        // Five rows share a trigger, so the text is added to tell them apart in the expected list.
        paged.push_back(row.mapping.trigger + (row.mapping.plaintext ? "=" + *row.mapping.plaintext : ""));
        ids.push_back(*row.mapping.id);
      });
      ASSERT_TRUE(next) << next.error().full_message();
      more = *next;
      ASSERT_LT(calls, 30) << "the pages do not end";
    }
    // Sorting puts equal ids side by side, where adjacent_find sees them. Ids are compared because
    // the triggers repeat by design.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a row came twice, pages of " << limit;
    // The rows of "same" come newest first, as in the whole listing; a row
    // whose trigger is not text (bytes, after every text) is left out, as
    // the listing leaves it.
    EXPECT_EQ(paged, (std::vector<std::string>{"42=a", "a=a", "same=5", "same=4", "same=3", "same=2", "same=1", "z=a"}))
        << "pages of " << limit;
  }
}

TEST_F(MappingRows, ReplacementFormatAndUpdateTimeAsOlderWritersLeftThem) {
  auto db = handle_.lock();
  // Each format is SQL text pasted into the insert, paired with the value the listing must give.
  // Integers from 0 to 255 are kept; anything else becomes 0 and is not wrapped into a byte, where
  // 300 would turn into 44 and -3 into 253.
  struct Case {
    const char* format_sql;
    ReplacementFormat expected;
  };
  // Numeric text is turned into an integer by the column's affinity (' 5'
  // included); what stays text is read as 0.
  const Case cases[] = {{"7", 7},           {"255", 255},       {"'12'", 12}, {"'+12'", 12}, {"'007'", 7},
                        {"'plaintext'", 0}, {"'encrypted'", 0}, {"'-1'", 0},  {"' 5'", 5},   {"'256'", 0},
                        {"NULL", 0},        {"1.5", 0},         {"X'05'", 0}, {"-3", 0},     {"300", 0}};
  for (size_t i = 0; i < std::size(cases); ++i)
    insert_raw(*db, "('t" + std::to_string(i) + "', " + cases[i].format_sql + ", X'61', 0, 1, NULL)");
  auto rows = list_mappings(*db);
  ASSERT_TRUE(rows) << rows.error().full_message();
  ASSERT_EQ(rows->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const StoredMapping* row = find(*rows, "t" + std::to_string(i));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->replacement_type, cases[i].expected) << cases[i].format_sql;
    EXPECT_FALSE(row->updated_at) << "a NULL update time is absent, not an error";
  }
}

TEST_F(MappingRows, UnreadableRowsAreKeptAsStoredAndDoNotFailTheList) {
  auto db = handle_.lock();
  // Each bad row has one fault: 0xff never occurs in UTF-8, 'stored as text' is not a blob, and
  // the flag 2 is neither 0 nor 1. The data of odd_flag is a valid "a", so the flag alone makes
  // that row unreadable.
  insert_raw(*db,
             "('good', 0, X'6f6b', 0, 1, 1), ('bad_utf8', 0, X'ff61', 0, 2, 2), "
             "('text_data', 0, 'stored as text', 0, 3, 3), ('odd_flag', 0, X'61', 2, 4, 4)");
  auto rows = list_mappings(*db);
  ASSERT_TRUE(rows) << rows.error().full_message();
  ASSERT_EQ(rows->size(), 4u);

  const StoredMapping* good = find(*rows, "good");
  ASSERT_TRUE(good);
  EXPECT_FALSE(good->unreadable);
  EXPECT_EQ(good->plaintext, "ok");

  struct Expect {
    const char* trigger;
    std::vector<uint8_t> raw;
  };
  const Expect unreadable[] = {{"bad_utf8", {0xff, 0x61}},
                               {"text_data", {'s', 't', 'o', 'r', 'e', 'd', ' ', 'a', 's', ' ', 't', 'e', 'x', 't'}},
                               {"odd_flag", {0x61}}};
  for (const auto& e : unreadable) {
    const StoredMapping* row = find(*rows, e.trigger);
    ASSERT_TRUE(row) << e.trigger;
    EXPECT_TRUE(row->unreadable) << e.trigger;
    EXPECT_FALSE(row->plaintext) << "never an empty stand-in: " << e.trigger;
    EXPECT_FALSE(row->encrypted) << e.trigger;
    // The stored bytes travel with the row, so a caller can still show or keep what it cannot
    // read.
    EXPECT_EQ(row->raw_data, e.raw) << e.trigger;
    EXPECT_FALSE(get_replacement_text(*db, *row)) << e.trigger;
  }
  // Listing changed nothing in the table.
  EXPECT_EQ(stored_data(*db, "bad_utf8"), (std::vector<uint8_t>{0xff, 0x61}));
}

TEST_F(MappingRows, SensitiveRowsAreSealedWithTheUserKey) {
  auto db = handle_.lock();
  sign_in(*db, "uid-alice");
  // The third value of each entry is the sensitive flag. One import takes both kinds, and only
  // "pw" is sealed.
  ASSERT_TRUE(import_mapping(*db, {{"pw", "hunter2 \xE2\x9C\x93", true}, {"hi", "hello", false}}));
  EXPECT_TRUE(has_sensitive_mappings(*db).value_or(false));

  const auto data = stored_data(*db, "pw");
  // Sealing adds 28 bytes to the UTF-8 length, not to the number of characters: the text is 8 + 3
  // = 11 bytes, so 39 are stored.
  EXPECT_EQ(data.size(), std::string("hunter2 \xE2\x9C\x93").size() + 28);
  // Opened here with the bare uid, which shows that the import took its key from the signed-in
  // user.
  EXPECT_EQ(decrypt_with_user_key(data, "uid-alice").value_or(""), "hunter2 \xE2\x9C\x93");

  auto rows = list_mappings(*db);
  ASSERT_TRUE(rows);
  const StoredMapping* pw = find(*rows, "pw");
  ASSERT_TRUE(pw);
  EXPECT_TRUE(pw->is_sensitive);
  // The listing hands out sealed bytes only; get_replacement_text opens them on request, and needs
  // the connection to find who is signed in.
  EXPECT_FALSE(pw->plaintext);
  EXPECT_EQ(pw->encrypted, data);
  EXPECT_EQ(pw->replacement_type, 0);
  auto text = get_replacement_text(*db, *pw);
  ASSERT_TRUE(text) << text.error().full_message();
  EXPECT_EQ(*text, "hunter2 \xE2\x9C\x93");
}

TEST_F(MappingRows, SensitiveReplacementErrors) {
  auto db = handle_.lock();
  // Sealed for a user who never signs in here. insert_mapping stores the ready bytes and needs no
  // token, so the row can go in while nobody is signed in.
  auto for_bob = encrypt_with_user_key("bob's secret", "uid-bob");
  ASSERT_TRUE(for_bob);
  StoredMapping row;
  row.trigger = "s";
  row.is_sensitive = true;
  row.encrypted = *for_bob;
  ASSERT_TRUE(insert_mapping(*db, row));

  // Nobody signed in: the row lists, only its text fails.
  auto rows = list_mappings(*db);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(get_replacement_text(*db, (*rows)[0]).error().message(), "No auth token available for decryption");

  sign_in(*db, "uid-alice");
  // The same listed row now fails for another reason: a token is there, but it belongs to a
  // different user than the one the text was sealed for.
  auto other_user = get_replacement_text(*db, (*rows)[0]);
  ASSERT_FALSE(other_user);
  EXPECT_EQ(other_user.error().full_message().rfind("Failed to decrypt data: ", 0), 0u);

  StoredMapping short_row = row;
  // Alice stays signed in for these two cases, so the missing token cannot be what fails: first
  // the data is only 5 bytes long, then there is none.
  short_row.encrypted = std::vector<uint8_t>(5, 1);
  EXPECT_EQ(get_replacement_text(*db, short_row).error().message(), "Encrypted data too short");
  StoredMapping no_data = row;
  no_data.encrypted.reset();
  EXPECT_EQ(get_replacement_text(*db, no_data).error().message(), "No encrypted data for sensitive mapping");

  // A token that is present but cannot be read has its own message, apart from the one for no
  // token at all. This comes last because it spoils the token the cases above rely on.
  ASSERT_TRUE(db->execute("UPDATE auth_tokens SET id_token = 'zz'"));
  EXPECT_EQ(get_replacement_text(*db, (*rows)[0]).error().message(), "Failed to get auth token for decryption");
}

TEST_F(MappingRows, ImportStopsAtASensitiveTriggerWhileSignedOut) {
  auto db = handle_.lock();
  // Entries are written one by one and not rolled back: "one" and "two" stay, "three" stops the
  // import, and "four" is never reached although it needs no user.
  auto status =
      import_mapping(*db, {{"one", "1", false}, {"two", "2", false}, {"three", "3", true}, {"four", "4", false}});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().full_message(), "Cannot import sensitive mapping 'three': User not authenticated");
  auto rows = list_mappings(*db);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_TRUE(find(*rows, "one") && find(*rows, "two"));

  // The plain import stops at a trigger that exists; the skipping one does not.
  auto again = import_mapping(*db, {{"one", "other", false}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Failed to insert mapping");
  size_t skipped = 0;
  // An existing trigger is counted and passed over, its text untouched, and the import goes on to
  // "five".
  ASSERT_TRUE(import_mapping_skip_existing(*db, {{"one", "other", false}, {"five", "5", false}}, &skipped));
  EXPECT_EQ(skipped, 1u);
  // The listed vector is a temporary that lives to the end of this expression, so the pointer from
  // find may be used here but not kept.
  EXPECT_EQ(get_replacement_text(*db, *find(list_mappings(*db).value(), "one")).value_or(""), "1");
  EXPECT_TRUE(mapping_exists(*db, "five").value_or(false));
}

}  // namespace
}  // namespace brevora
