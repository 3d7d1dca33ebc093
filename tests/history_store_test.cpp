// The history file as the desk host uses it: records saved per cycle, the
// newest of each data id read back at start, and every way a file or a save
// can be refused without harm to what is already there.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "temp_dir.h"
#include "history/history_store.h"
#include "record/iso_time.h"
#include "record/kelvra_record.h"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

// The bytes follow from length and seed alone, so a test can rebuild an expected record instead of
// keeping it. Seed 1 starts 131, 138, 145, each byte taken modulo 256; length 0 gives an empty
// vector.
Bytes Pattern(std::size_t len, unsigned seed)
{
    Bytes b(len);
    for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<unsigned char>(seed * 131 + i * 7);
    return b;
}

// A file that cannot be opened reads as no bytes, so callers tell missing from empty by asking
// whether the path exists.
Bytes FileBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A set makes two listings comparable whatever order the directory hands its entries out in.
// Subfolders are not walked into.
std::set<std::string> Listing(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A second program's connection to the same file.
struct Raw {
    sqlite3* db = nullptr;
    explicit Raw(const fs::path& p)
    {
        EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
        // Waits up to ten seconds for a lock the store may hold, rather than failing at once.
        sqlite3_busy_timeout(db, 10000);
    }
    ~Raw() { sqlite3_close(db); }
    // A fatal assertion here returns from Exec only; the calling test runs on with the failure
    // recorded.
    void Exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db); }
    // Gives the first column of the first row. A statement that does not prepare or yields no row
    // gives an empty string, and finalizing the null statement left by a failed prepare does
    // nothing.
    std::string Text(const std::string& sql)
    {
        sqlite3_stmt* s = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        return out;
    }
};

class HistoryStore : public ::testing::Test {
protected:
    std::string At(const std::string& name) const { return (dir_ / name).string(); }
    orvane_test::TempDir temp_;
    // Initialized from temp_, so temp_ has to stay declared above it: members are built in
    // declaration order.
    fs::path dir_ = temp_.path();
};

std::vector<std::int64_t> Ids(const std::vector<history::Stored>& rows)
{
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
}

TEST_F(HistoryStore, NewestOfEachDataIdAndFilteredQueries)
{
    const std::string path = At("h.db");
    struct Saved {
        std::uint32_t data_id;
        const char* time;
    };
    // Position is what counts here: the rows get ids 1 to 5 in this order, and the row at index i
    // carries the pattern of seed i + 1. The last two sit on either side of midnight to test the
    // date bounds.
    const Saved saved[] = {
        {258, "2026-12-18T12:00:00"}, {259, "2026-12-18T12:00:01"}, {258, "2026-12-18T12:00:02"},
        {259, "2026-12-18T23:59:59"}, {258, "2026-12-19T00:00:00"},
    };
    {
        // The inner scope closes this store before the file is opened again, so what follows is
        // read from the file and not from anything this object holds.
        history::Store store = history::Store::Open(path);
        for (unsigned i = 0; i < std::size(saved); ++i) {
            Bytes b = Pattern(kelvra::kRecordSize, i + 1);
            store.Save(saved[i].data_id, b.data(), b.size(), saved[i].time);
        }
    }
    // Read back through a fresh open, as the host does at start.
    history::Store store = history::Store::Open(path);
    // The seed doubles as the row's number: 258 was last saved as the fifth row and 259 as the
    // fourth, hence saved[seed - 1] for the time.
    for (auto [data_id, seed] : {std::pair{258u, 5u}, std::pair{259u, 4u}}) {
        history::Latest n = store.Newest(data_id);
        ASSERT_TRUE(n.row) << data_id;
        EXPECT_EQ(n.row->bytes, Pattern(kelvra::kRecordSize, seed));
        EXPECT_EQ(n.row->data_id, data_id);
        EXPECT_EQ(n.row->time, saved[seed - 1].time);
        EXPECT_EQ(n.problem, "");
    }
    EXPECT_FALSE(store.Newest(5314).row);

    struct Case {
        const char* name;
        history::Filter filter;
        std::vector<std::int64_t> ids;
    };
    // Ids are expected in the order saved. A bare date reaches to the end of its day as an upper
    // bound, so 2026-12-18 takes in row 4 at 23:59:59 but not row 5 at midnight. In the combined
    // case 259 has rows 2 and 4, and row 2 is a second too early.
    const Case cases[] = {
        {"everything", {}, {1, 2, 3, 4, 5}},
        {"one data id", {258, "", ""}, {1, 3, 5}},
        {"both ends inclusive", {std::nullopt, "2026-12-18T12:00:01", "2026-12-18T12:00:02"}, {2, 3}},
        {"a date as upper bound is the whole day", {std::nullopt, "", "2026-12-18"}, {1, 2, 3, 4}},
        {"a date as lower bound starts at midnight", {std::nullopt, "2026-12-19", ""}, {5}},
        {"data id and time", {259, "2026-12-18T12:00:02", "2026-12-19"}, {4}},
        {"nothing matches", {7, "", ""}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Ids(store.Query(c.filter)), c.ids) << c.name;
    // A bound in another date format is an error, not a filter that quietly matches nothing.
    EXPECT_THROW(store.Query({std::nullopt, "18.12.2026", ""}), history::Error);

    Raw raw(path);
    EXPECT_EQ(raw.Text("PRAGMA application_id"), std::to_string(history::kApplicationId));
    EXPECT_EQ(raw.Text("PRAGMA user_version"), "1");
    EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
}

TEST_F(HistoryStore, SaveStampsTheDesksLocalTime)
{
    // The bounds come from the clock the store reads: time() may read the
    // kernel's coarse clock, a few ms behind, and so fall a second short
    // at a second's turn.
    auto now = [] {
        std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm local{};
        localtime_r(&t, &local);
        char text[32];
        // Fixed-width fields from year down to second make text order the same as time order,
        // which the string comparisons below rely on.
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
        return std::string(text);
    };
    history::Store store = history::Store::Open(At("h.db"));
    Bytes b = Pattern(kelvra::kRecordSize, 1);
    std::string before = now();
    // No time is passed, so the store has to supply it. The clock is read just before and just
    // after, and the saved stamp must fall between, ends included, as a whole second may not have
    // passed.
    store.Save(258, b.data(), b.size());
    std::string after = now();
    std::string saved = store.Newest(258).row->time;
    EXPECT_TRUE(kelvra::IsIsoTime(saved)) << saved;
    EXPECT_LE(before, saved);
    EXPECT_GE(after, saved);
}

// Whatever came is kept as it came; only the restore refuses it.
TEST_F(HistoryStore, NewestOfWrongSizeIsReportedAndKept)
{
    const std::string path = At("h.db");
    history::Store store = history::Store::Open(path);
    Bytes whole = Pattern(kelvra::kRecordSize, 1);
    store.Save(258, whole.data(), whole.size(), "2026-12-18T12:00:00");
    // The lengths cover an empty record, one byte, one to either side of the right size of 150,
    // and one far too long.
    for (std::size_t len : {0, 1, 149, 151, 4096}) {
        Bytes b = Pattern(len, 9);
        // These rows all share one time, so each pass also shows that among equal times the row
        // saved last counts as the newest.
        store.Save(258, b.data(), b.size(), "2026-12-18T12:00:01");
        history::Latest n = store.Newest(258);
        ASSERT_TRUE(n.row);
        EXPECT_EQ(n.row->bytes, b);
        EXPECT_EQ(n.problem, "history " + path + ": newest record of data id 258 is " + std::to_string(len) +
                                 " bytes, not 150; not restored");
    }
    // One whole record and five of wrong size: reporting a problem removed none of them, and the
    // first is still intact.
    EXPECT_EQ(store.Query({}).size(), 6u);
    EXPECT_EQ(store.Query({}).front().bytes, whole);
}

// Every file the host cannot take as its history is refused in one line, and
// nothing in the folder changes.
TEST_F(HistoryStore, RefusedFilesAreLeftAsTheyWere)
{
    // The connection closes when the lambda returns, so the file is settled before the test takes
    // its picture of the folder.
    auto sqlite_file = [](const std::string& path, const std::string& sql) {
        Raw raw(path);
        raw.Exec(sql);
    };
    using Opener = history::Store (*)(const std::string&, const history::Options&);
    // Both ways of opening share one signature, so a table row can pick either by pointer.
    const Opener write = history::Store::Open, read = history::Store::OpenForReading;
    struct Case {
        const char* name;
        std::string file;                                  // under the test's folder
        std::function<void(const std::string&)> arrange;  // makes the file, if any
        Opener open;
        std::string message;  // after "history PATH: "
    };
    // Messages are compared whole, so a change of wording in the store needs the same change here.
    // The mark 305419896 is 0x12345678 in the hexadecimal form the message prints.
    const Case cases[] = {
        {"folder missing", "no/such/dir/h.db", nullptr, write,
         "cannot open or create the file: No such file or directory"},
        {"folder is a regular file", "plain/h.db",
         [this](const std::string&) { std::ofstream(dir_ / "plain") << "text"; }, write,
         "cannot open or create the file: Not a directory"},
        {"reading a missing file", "h.db", nullptr, read, "no such file"},
        {"random bytes", "h.db",
         [](const std::string& p) {
             // A fixed seed gives the same bytes on each run, so a failure can be repeated.
             std::mt19937 gen(7);
             std::ofstream out(p, std::ios::binary);
             for (int i = 0; i < 8192; ++i) out.put(static_cast<char>(gen()));
         },
         write, "file is not a database"},
        {"random bytes, reading", "h.db",
         [](const std::string& p) { std::ofstream(p, std::ios::binary) << std::string(4096, '\x5a'); }, read,
         "file is not a database"},
        {"someone else's table", "h.db",
         [&](const std::string& p) { sqlite_file(p, "CREATE TABLE readings(t TEXT, v REAL); INSERT INTO readings VALUES('x', 1)"); },
         write, "not an orvane-host history (application_id 0x00000000, 1 schema objects); nothing changed"},
        {"another program's mark", "h.db",
         [&](const std::string& p) { sqlite_file(p, "PRAGMA application_id = 305419896"); }, write,
         "not an orvane-host history (application_id 0x12345678, 0 schema objects); nothing changed"},
        {"our mark, newer schema", "h.db",
         [&](const std::string& p) {
             // A real history is made and closed first, so only the version differs. Leaving WAL
             // mode folds the log back into the file, so opening it needs no log files beside it
             // that would alter the listing.
             history::Store::Open(p);
             sqlite_file(p, "PRAGMA user_version = 2; PRAGMA journal_mode = DELETE");
         },
         write, "history schema version 2, this orvane-host reads version 1; nothing changed"},
        {"empty file, reading", "h.db", [](const std::string& p) { std::ofstream{p}; }, read,
         "not an orvane-host history (empty database)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, since most of them use the same file name.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        const std::string path = At(c.file);
        if (c.arrange) c.arrange(path);
        // Taken after the arranging and before the open, so any difference found later is the
        // open's doing. A path that does not exist has no bytes to compare; the listing then shows
        // whether the open created it.
        std::set<std::string> before = Listing(dir_);
        Bytes bytes = fs::exists(path) ? FileBytes(path) : Bytes{};
        try {
            // A call through a function pointer cannot use default arguments, so the options are
            // spelled out.
            c.open(path, {});
            ADD_FAILURE() << "opened";
        } catch (const history::Error& e) {
            EXPECT_EQ(std::string(e.what()), "history " + path + ": " + c.message);
        }
        EXPECT_EQ(Listing(dir_), before);
        if (fs::exists(path)) {
            EXPECT_EQ(FileBytes(path), bytes);
        }
    }
}

// A save that cannot be done now throws one line, harms nothing stored, and
// the next save once the cause has gone works on the same store.
TEST_F(HistoryStore, FailedSavesLeaveTheStoreUsable)
{
    struct Case {
        const char* name;
        history::Options options;
        // Brings about the failure after the first rows are in; returns what
        // takes it away again.
        std::function<std::function<void()>(history::Store&, const std::string&, std::vector<Bytes>&)> arrange;
        std::string message;  // after "history PATH: "
    };
    // The first option is the wait for a lock in milliseconds, kept to 50 so that the case is
    // quick and the message shows the number. The second sets the cap that the disk-full case
    // fills up to.
    const Case cases[] = {
        {"another writer holds the lock", {50, 0},
         [](history::Store&, const std::string& path, std::vector<Bytes>&) {
             // Shared ownership keeps the connection, and with it the lock, alive inside the
             // returned function after this lambda ends. std::function also needs a target it can
             // copy, which a shared pointer is.
             auto other = std::make_shared<Raw>(path);
             // IMMEDIATE takes the write lock at once. In WAL mode readers are not blocked by it,
             // so the stored rows can still be checked, and the uncommitted row stays invisible to
             // them.
             other->Exec("BEGIN IMMEDIATE; INSERT INTO records(time, data_id, record) VALUES ('x', 1, x'00')");
             return std::function<void()>([other] { other->Exec("ROLLBACK"); });
         },
         "record not saved: database is locked by another writer (waited 50 ms)"},
        {"disk full", {history::kBusyTimeoutMs, 12},
         [](history::Store& store, const std::string& path, std::vector<Bytes>& saved) {
             // Fill to the cap; the save that does not fit is the one under test.
             bool full = false;
             // The bound ends the loop even if the cap has no effect; the check on full then
             // reports it.
             for (unsigned i = 0; i < 2000 && !full; ++i) {
                 Bytes b = Pattern(kelvra::kRecordSize, 100 + i);
                 try {
                     store.Save(258, b.data(), b.size(), "2026-12-18T12:00:00");
                     // Noted only after Save returns, so the record that did not fit is not among
                     // those expected.
                     saved.push_back(b);
                 } catch (const history::Error&) {
                     full = true;
                 }
             }
             EXPECT_TRUE(full);
             // Deleting rows frees pages within the cap, as freeing disk space would.
             return std::function<void()>([path, &saved] {
                 // Ids start at 1 and follow the order of saved, so the lower half of the ids is
                 // the front half of the vector. With 7 rows, half is 3: ids 1 to 3 go and the
                 // last four entries remain.
                 std::size_t half = saved.size() / 2;
                 Raw(path).Exec("DELETE FROM records WHERE id <= " + std::to_string(half));
                 saved.erase(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(half));
             });
         },
         "record not saved: database or disk is full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        const std::string path = At("h.db");
        history::Store store = history::Store::Open(path, c.options);
        std::vector<Bytes> saved;
        for (unsigned i = 0; i < 3; ++i) {
            saved.push_back(Pattern(kelvra::kRecordSize, i));
            store.Save(258, saved.back().data(), saved.back().size(), "2026-12-18T12:00:00");
        }
        // May add to saved, as the disk-full case does, so the list is complete only after this
        // call.
        std::function<void()> release = c.arrange(store, path, saved);

        Bytes refused = Pattern(kelvra::kRecordSize, 99);
        try {
            // The fill loop swallowed its own error, so this further attempt is the one whose
            // message is checked.
            store.Save(258, refused.data(), refused.size());
            ADD_FAILURE() << "saved";
        } catch (const history::Error& e) {
            EXPECT_EQ(std::string(e.what()), "history " + path + ": " + c.message);
        }
        auto stored = [&store] {
            std::vector<Bytes> rows;
            for (const auto& r : store.Query({})) rows.push_back(r.bytes);
            return rows;
        };
        // Compares number, order and content at once, while the cause of the failure still holds.
        EXPECT_EQ(stored(), saved);

        // Has to run before the next save. It may also shorten saved, which keeps the final
        // comparison in step with the file.
        release();
        Bytes later = Pattern(kelvra::kRecordSize, 77);
        // The same store object is used without reopening, which is the point of the test.
        EXPECT_NO_THROW(store.Save(258, later.data(), later.size()));
        saved.push_back(later);
        EXPECT_EQ(stored(), saved);
    }
}

// A reader's own selects through a Reading: one connection for the whole
// read, which the store's own reads inside it share rather than close, the
// rows in the order saved with the verdict a select can test as well, and
// nothing left beside the file once the read ends.
TEST_F(HistoryStore, AReadingIsOneConnectionThatTheStoresOwnReadsShare)
{
    struct Case {
        const char* name;
        bool host_writing;  // a host keeps the file open, its log beside it
    };
    const Case cases[] = {{"nobody writing", false}, {"a host writing", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        const std::string path = At("h.db");
        // Optional so that a case can close the host halfway while the variable stays in scope.
        std::optional<history::Store> host = history::Store::Open(path);
        const Bytes record = Pattern(kelvra::kRecordSize, 1);
        for (std::uint32_t data_id : {258u, 259u, 258u})
            host->Save(data_id, record.data(), record.size(), "2026-12-18T12:00:00");
        // Row 4 goes in by plain SQL, with a time that is no time and a record of one byte, to
        // give the reader something it must mark as unreadable.
        Raw(path).Exec("INSERT INTO records(time, data_id, record) VALUES ('noon', 258, x'00')");
        // Closing comes before the listing: SQLite clears its log away when the last connection
        // closes, so the two cases start from different folder contents.
        if (!c.host_writing) host.reset();
        const std::set<std::string> before = Listing(dir_);

        history::Store reader = history::Store::OpenForReading(path);
        std::vector<std::int64_t> ids;
        {
            // The inner scope ends the reading before the folder is listed again.
            history::Store::Reading reading(reader);
            history::Store::Rows rows = reading.Select("id, time, data_id, record", {}, "ORDER BY id");
            history::Stored row;
            ASSERT_TRUE(rows.Next(row));
            ids.push_back(row.id);
            // Called while rows is still partway through. Had this read closed the shared
            // connection, the loop below could not go on to rows 2, 3 and 4.
            EXPECT_EQ(reader.Newest(259).row->id, 2);
            EXPECT_TRUE(reader.HasTimeIndex());
            while (rows.Next(row)) ids.push_back(row.id);
            // The Next that returns false leaves row as it was, so this is still row 4. Its record
            // is too short as well, but the verdict names the time.
            EXPECT_EQ(row.unreadable, "time \"noon\" is not a time like 2026-12-18T12:00:00");
            // The extra text continues the condition built from the filter, hence the leading AND.
            // Of rows 1, 3 and 4 of data id 258 only the last has a verdict.
            history::Store::Rows unreadable =
                reading.Select("id", {258, "", ""}, "AND unreadable(time, data_id, record) IS NOT NULL");
            ASSERT_TRUE(unreadable.Step());
            EXPECT_EQ(unreadable.Int(0), 4);
            EXPECT_FALSE(unreadable.Step());
        }
        EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4}));
        EXPECT_EQ(Listing(dir_), before);
    }
}

}  // namespace
