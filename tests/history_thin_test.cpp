// A time range of one data id thinned to a chart's points: against the rows
// themselves, through the time index and the per-day counts, on a file made
// here and on one made before them, and with a clock that went back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "history/history_store.h"
#include "record/iso_time.h"
#include "record/kelvra_record.h"

namespace fs = std::filesystem;

namespace {

// A second program's connection to the same file.
struct Raw {
    sqlite3* db = nullptr;
    explicit Raw(const std::string& p) { EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK); }
    ~Raw() { sqlite3_close(db); }
    void Exec(const std::string& sql)
    {
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    }
};

struct Row {
    std::int64_t id;
    std::string time;
};

// What Thin hands out for a filter and a number of points, and its account.
struct Thin {
    history::Thinned thinned;
    std::vector<Row> rows;
};

Thin ThinOf(history::Store& store, const history::Filter& f, std::size_t points)
{
    Thin t;
    t.thinned = store.Thin(f, points, [&t](const history::Stored& r) { t.rows.push_back({r.id, r.time}); });
    return t;
}

// The same from every row, read in the order saved: the rows of the range in
// time order, every step-th of them.
Thin Expected(history::Store& store, const history::Filter& f, std::size_t points)
{
    std::vector<Row> all;
    store.ForEach({}, [&](const history::Stored& r) {
        if (f.Admits(r.data_id, r.time)) all.push_back({r.id, r.time});
    });
    std::stable_sort(all.begin(), all.end(), [](const Row& a, const Row& b) { return a.time < b.time; });
    Thin t;
    t.thinned.matched = all.size();
    t.thinned.step = std::max<std::uint64_t>((all.size() + points - 1) / points, 1);
    for (std::size_t i = 0; i < all.size(); i += t.thinned.step) t.rows.push_back(all[i]);
    return t;
}

class HistoryThin : public ::testing::Test {
protected:
    std::string At(const std::string& name) const { return (temp_.path() / name).string(); }
    orvane_test::TempDir temp_;
};

const unsigned char kRecord[kelvra::kRecordSize] = {};

TEST_F(HistoryThin, RangesAgreeWithTheRowsOnOldAndNewFiles)
{
    const std::string path = At("h.db");
    {
        history::Store store = history::Store::Open(path);
        // Three days of data id 7 every 20 minutes, data id 8 beside it; then
        // the clock goes back to the first day and goes on from there, and
        // rows removed and changed by hand.
        std::int64_t t0 = 0;
        ASSERT_TRUE(kelvra::IsoSeconds("2026-03-01T00:10:00", t0));
        for (int i = 0; i < 3 * 72; ++i) {
            store.Save(7, kRecord, sizeof kRecord, kelvra::IsoOfSeconds(t0 + i * 1200));
            store.Save(8, kRecord, sizeof kRecord, kelvra::IsoOfSeconds(t0 + i * 1200 + 1));
        }
        for (int i = 0; i < 30; ++i) store.Save(7, kRecord, sizeof kRecord, kelvra::IsoOfSeconds(t0 + 3600 + i * 60));
        store.Save(7, kRecord, sizeof kRecord, "2026-03-04T00:00:00");
        Raw raw(path);
        raw.Exec("DELETE FROM records WHERE id IN (3, 101, 251)");
        raw.Exec("UPDATE records SET time = '2026-03-02T12:00:30' WHERE id = 5");
        raw.Exec("UPDATE records SET data_id = 7 WHERE id = 6");
    }
    struct Case {
        const char* name;
        std::string from, to;
        std::size_t points;
    };
    const std::vector<Case> cases = {
        {"everything", "", "", 10000},
        {"everything thinned", "", "", 7},
        {"one whole day", "2026-03-02", "2026-03-02", 10000},
        {"the day the clock went back to", "2026-03-01", "2026-03-01", 10000},
        {"mid-day to mid-day", "2026-03-01T05:00:00", "2026-03-03T17:20:00", 10000},
        {"mid-day to mid-day thinned", "2026-03-01T05:00:00", "2026-03-03T17:20:00", 13},
        {"within an hour", "2026-03-02T10:00:00", "2026-03-02T10:59:59", 10000},
        {"from a time on", "2026-03-02T23:00:00", "", 10000},
        {"up to a time", "", "2026-03-02T00:20:00", 10000},
        {"a day with no rows", "2026-03-05", "2026-03-05", 10000},
        {"a single second", "2026-03-04T00:00:00", "2026-03-04T00:00:00", 10000},
    };
    // A file made here keeps its day counts through the rows removed and
    // changed; one made before the index is read row by row until a host
    // opens it, and then has them as well. Every answer is the same.
    enum State { kMadeHere, kMadeBefore, kOpened };
    for (const State state : {kMadeHere, kMadeBefore, kOpened}) {
        if (state == kMadeBefore) {
            Raw raw(path);
            for (const char* sql : {"DROP TRIGGER records_per_day_add", "DROP TRIGGER records_per_day_remove",
                                    "DROP TRIGGER records_per_day_change", "DROP TABLE records_per_day",
                                    "DROP INDEX records_by_data_id_time"})
                raw.Exec(sql);
        }
        if (state == kOpened) history::Store::Open(path);
        const bool indexed = state != kMadeBefore;
        history::Store store = history::Store::OpenForReading(path);
        EXPECT_EQ(store.HasTimeIndex(), indexed);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (state == kMadeHere     ? ", made here"
                                                : state == kMadeBefore ? ", made before the index"
                                                                       : ", opened since"));
            history::Filter f;
            f.data_id = 7;
            f.from = c.from;
            f.to = c.to;
            const Thin want = Expected(store, f, c.points);
            const Thin got = ThinOf(store, f, c.points);
            EXPECT_EQ(got.thinned.matched, want.thinned.matched);
            EXPECT_EQ(got.thinned.step, want.thinned.step);
            EXPECT_FALSE(got.thinned.by_time);
            ASSERT_EQ(got.rows.size(), want.rows.size());
            // Without the index the rows come in the order saved.
            for (std::size_t i = 0; i < got.rows.size() && indexed; ++i) {
                EXPECT_EQ(got.rows[i].id, want.rows[i].id) << i;
                EXPECT_EQ(got.rows[i].time, want.rows[i].time) << i;
            }
        }
    }
}

TEST_F(HistoryThin, AFileAnotherHostWritesIsOpenedWithoutTheIndex)
{
    const std::string path = At("h.db");
    history::Store::Open(path).Save(7, kRecord, sizeof kRecord, "2026-03-01T00:00:00");
    {
        Raw raw(path);
        raw.Exec("DROP INDEX records_by_data_id_time");
        raw.Exec("BEGIN IMMEDIATE");
        history::Store store = history::Store::Open(path);
        EXPECT_FALSE(store.HasTimeIndex());
        raw.Exec("ROLLBACK");
    }
    history::Store store = history::Store::Open(path);
    EXPECT_TRUE(store.HasTimeIndex());
    history::Filter f;
    f.data_id = 7;
    EXPECT_EQ(ThinOf(store, f, 10).thinned.matched, 1u);
}

// More rows than are walked one by one: the range is cut into spans of
// time, each point the first row of its span, and the count still exact.
TEST_F(HistoryThin, LongRangesAreCutIntoSpansOfTime)
{
    const std::string path = At("h.db");
    history::Store::Open(path);
    {
        Raw raw(path);
        raw.Exec("BEGIN");
        // Every tenth row another data id's.
        raw.Exec("WITH RECURSIVE r(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM r WHERE n < 149999)"
                 " INSERT INTO records(time, data_id, record)"
                 " SELECT strftime('%Y-%m-%dT%H:%M:%S', 1767225600 + n * 10, 'unixepoch'), 7 + (n % 10 = 0),"
                 " zeroblob(150) FROM r");
        raw.Exec("COMMIT");
    }
    history::Store store = history::Store::OpenForReading(path);
    history::Filter f;
    f.data_id = 7;
    f.from = "2026-01-01T06:00:00";
    f.to = "2026-01-16";
    std::uint64_t rows = 0;
    store.ForEach(f, [&](const history::Stored&) { ++rows; });
    const Thin got = ThinOf(store, f, 2000);
    EXPECT_TRUE(got.thinned.by_time);
    EXPECT_EQ(got.thinned.matched, rows);
    EXPECT_EQ(got.thinned.step, (rows + 1999) / 2000);
    EXPECT_GT(got.rows.size(), 1900u);
    EXPECT_LE(got.rows.size(), 2000u);
    EXPECT_EQ(got.rows.front().time, "2026-01-01T06:00:10");
    for (std::size_t i = 1; i < got.rows.size(); ++i) ASSERT_LT(got.rows[i - 1].time, got.rows[i].time);
    EXPECT_LE(got.rows.back().time, "2026-01-16T23:59:59");
}

TEST_F(HistoryThin, AReadIsStoppedWhenAsked)
{
    const std::string path = At("h.db");
    history::Store::Open(path);
    {
        Raw raw(path);
        raw.Exec("WITH RECURSIVE r(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM r WHERE n < 19999)"
                 " INSERT INTO records(time, data_id, record)"
                 " SELECT strftime('%Y-%m-%dT%H:%M:%S', 1767225600 + n, 'unixepoch'), 7, zeroblob(150) FROM r");
    }
    int looks = 0;
    const std::function<bool()> stop = [&looks] { return ++looks > 3; };
    history::Options o;
    o.interrupted = &stop;
    history::Store store = history::Store::OpenForReading(path, o);
    std::size_t rows = 0;
    EXPECT_THROW(store.ForEach({}, [&rows](const history::Stored&) { ++rows; }), history::Interrupted);
    EXPECT_LT(rows, 20000u);
}

}  // namespace
