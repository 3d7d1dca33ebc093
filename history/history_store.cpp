#include "history/history_store.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <cstdlib>
#include <utility>

#include <sqlite3.h>
#include <sys/stat.h>

#include "record/input_file.h"
#include "record/iso_time.h"
#include "record/kelvra_record.h"

namespace history {

namespace {

// NORMAL under write-ahead logging: a commit is in the log (the kernel's
// page cache) before Save returns, so a killed process loses nothing it
// finished, and the log's checksums drop any half-written frame on the next
// open. Only a power cut can roll back the last commits, never corrupt the
// file; FULL would close that gap with an fsync per record, which a desk run
// does not need.
constexpr const char* kSynchronous = "PRAGMA synchronous = NORMAL";

constexpr const char* kCreateTable =
    "CREATE TABLE records("
    " id INTEGER PRIMARY KEY,"
    " time TEXT NOT NULL,"  // desk's local clock, ISO 8601 to the second
    " data_id INTEGER NOT NULL,"
    " record BLOB NOT NULL)";
// Newest per data id at start, and listings of one data id, walk this index.
constexpr const char* kCreateIndex = "CREATE INDEX records_by_data_id ON records(data_id, id)";
// Queries of a time range of one data id (Thin) walk this index, and count
// the rows of a range's whole days in records_per_day, which triggers keep
// in step with every row added, removed or changed, whoever does it. Files
// made before them get them when a host opens them (Store::Open).
constexpr const char* kTimeIndex = "records_by_data_id_time";
constexpr const char* kDayCounts = "records_per_day";
constexpr const char* kCreateTimeIndex[] = {
    "CREATE INDEX IF NOT EXISTS records_by_data_id_time ON records(data_id, time)",
    "CREATE TABLE IF NOT EXISTS records_per_day("
    " data_id INTEGER NOT NULL,"
    " day TEXT NOT NULL,"  // the time's first ten characters, "2026-12-18"
    " rows INTEGER NOT NULL,"
    " PRIMARY KEY(data_id, day)) WITHOUT ROWID",
    // A time that is not text (only a file edited by hand has one) is
    // neither in a range nor counted.
    "CREATE TRIGGER IF NOT EXISTS records_per_day_add AFTER INSERT ON records BEGIN"
    " INSERT INTO records_per_day SELECT NEW.data_id, substr(NEW.time, 1, 10), 1 WHERE typeof(NEW.time) = 'text'"
    " ON CONFLICT DO UPDATE SET rows = rows + 1; END",
    "CREATE TRIGGER IF NOT EXISTS records_per_day_remove AFTER DELETE ON records BEGIN"
    " UPDATE records_per_day SET rows = rows - 1 WHERE data_id = OLD.data_id AND day = substr(OLD.time, 1, 10)"
    " AND typeof(OLD.time) = 'text'; END",
    "CREATE TRIGGER IF NOT EXISTS records_per_day_change AFTER UPDATE OF time, data_id ON records BEGIN"
    " UPDATE records_per_day SET rows = rows - 1 WHERE data_id = OLD.data_id AND day = substr(OLD.time, 1, 10)"
    " AND typeof(OLD.time) = 'text';"
    " INSERT INTO records_per_day SELECT NEW.data_id, substr(NEW.time, 1, 10), 1 WHERE typeof(NEW.time) = 'text'"
    " ON CONFLICT DO UPDATE SET rows = rows + 1; END",
};
// What a file made before the index and the counts needs to be as one made now.
constexpr const char* kCountDays =
    "INSERT INTO records_per_day SELECT data_id, substr(time, 1, 10), count(*) FROM records"
    " WHERE typeof(time) = 'text' GROUP BY 1, 2";
constexpr int kTimeIndexObjects = 5;  // the index, the table and its triggers
// How many of SQLite's virtual machine steps a read takes between two looks
// at Options::interrupted: some microseconds' work.
constexpr int kInterruptSteps = 4096;
constexpr const char* kInsert = "INSERT INTO records(time, data_id, record) VALUES (?1, ?2, ?3)";
constexpr const char* kNewest =
    "SELECT id, time, data_id, record FROM records WHERE data_id = ?1 ORDER BY id DESC LIMIT 1";

// SQLite keeps a database's write-ahead log beside it under this name.
constexpr const char* kLogSuffix = "-wal";
constexpr const char* kIndexSuffix = "-shm";  // the log's index

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// An SQLite URI that names exactly this path, whatever characters it holds.
std::string FileUri(const std::string& path, const char* query)
{
    static const char kHex[] = "0123456789ABCDEF";
    // "file://" and an empty authority before an absolute path, so that one
    // starting with "//" is not taken for a host name.
    std::string uri = !path.empty() && path[0] == '/' ? "file://" : "file:";
    for (char c : path) {
        auto b = static_cast<unsigned char>(c);
        bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '/' ||
                     b == '-' || b == '.' || b == '_' || b == '~';
        if (plain) {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[b >> 4];
            uri += kHex[b & 0xF];
        }
    }
    return uri + "?" + query;
}

struct Statement {
    sqlite3_stmt* s = nullptr;
    ~Statement() { sqlite3_finalize(s); }
};

std::string ValueText(sqlite3_value* v)
{
    const auto text = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_value_bytes(v))) : "";
}

std::string ColumnText(sqlite3_stmt* q, int column)
{
    const auto text = reinterpret_cast<const char*>(sqlite3_column_text(q, column));
    return text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(q, column))) : "";
}

// A cell as the user wrote it: text quoted, a number as a number. SQLite
// keeps a whole number past 64 bits as a REAL and would print 2^64 as
// 1.84467440737096e+19; written out in full it reads as typed.
std::string Quoted(sqlite3_value* v)
{
    switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
        return "NULL";
    case SQLITE_TEXT:
    case SQLITE_BLOB:
        return "\"" + kelvra::Spelled(ValueText(v)) + "\"";
    case SQLITE_FLOAT: {
        const double d = sqlite3_value_double(v);
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) {
            char whole[32];
            std::snprintf(whole, sizeof whole, "%.0f", d);
            return whole;
        }
        return ValueText(v);
    }
    default:
        return ValueText(v);
    }
}

// The one verdict on a row, for the listing, the survey and the replay
// alike: what Save writes is an ISO second as TEXT, a 32-bit data id as an
// INTEGER and the record as a BLOB (NULL for none, which reads as a record
// of no bytes). A hand-edited cell of another type would otherwise be read
// as some other value: -1 as 4294967295, 'abc' as 0, a text as bytes.
std::string WhyUnreadable(sqlite3_value* time, sqlite3_value* data_id, sqlite3_value* record)
{
    if (sqlite3_value_type(time) != SQLITE_TEXT || !kelvra::IsIsoSecond(ValueText(time)))
        return "time " + Quoted(time) + " is not a time like 2026-12-18T12:00:00";
    if (sqlite3_value_type(data_id) != SQLITE_INTEGER || sqlite3_value_int64(data_id) < 0 ||
        sqlite3_value_int64(data_id) > UINT32_MAX)
        return "data id " + Quoted(data_id) + " is not one of 0..4294967295";
    const int type = sqlite3_value_type(record);
    if (type != SQLITE_BLOB && type != SQLITE_NULL)
        return std::string("record is ") +
               (type == SQLITE_TEXT ? "TEXT" : type == SQLITE_INTEGER ? "an INTEGER" : "a REAL") +
               ", not the BLOB of bytes orvane-host saves";
    return "";
}

// unreadable(time, data_id, record): WhyUnreadable's verdict in a select,
// NULL for a row as Save writes it.
void UnreadableRow(sqlite3_context* context, int, sqlite3_value** argv)
{
    const std::string why = WhyUnreadable(argv[0], argv[1], argv[2]);
    if (why.empty())
        sqlite3_result_null(context);
    else
        sqlite3_result_text(context, why.c_str(), static_cast<int>(why.size()), SQLITE_TRANSIENT);
}

}  // namespace

Store::Store(std::string path, const Options& options) : path_(std::move(path)), options_(options) {}

Store::Store(Store&& other) noexcept
    : path_(std::move(other.path_)),
      options_(other.options_),
      db_(std::exchange(other.db_, nullptr)),
      insert_(std::exchange(other.insert_, nullptr)),
      newest_(std::exchange(other.newest_, nullptr)),
      reading_(other.reading_),
      readings_(other.readings_),
      copy_(std::move(other.copy_))
{
    other.copy_.clear();
}

Store& Store::operator=(Store&& other) noexcept
{
    if (this != &other) {
        Store gone(std::move(*this));
        path_ = std::move(other.path_);
        options_ = other.options_;
        db_ = std::exchange(other.db_, nullptr);
        insert_ = std::exchange(other.insert_, nullptr);
        newest_ = std::exchange(other.newest_, nullptr);
        reading_ = other.reading_;
        readings_ = other.readings_;
        copy_ = std::move(other.copy_);
        other.copy_.clear();
    }
    return *this;
}

Store::~Store() { Disconnect(); }

void Store::Disconnect()
{
    sqlite3_finalize(insert_);
    sqlite3_finalize(newest_);
    insert_ = newest_ = nullptr;
    // The last connection to close folds the log back into the file.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    if (!copy_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(copy_, ignored);
        copy_.clear();
    }
}

// A store opened for reading is connected for one read at a time.
Store::Reading::Reading(Store& store) : store_(store)
{
    if (!store_.reading_ || store_.readings_++ > 0) return;
    try {
        store_.ConnectForReading();
    } catch (...) {
        store_.readings_ = 0;
        store_.Disconnect();
        throw;
    }
}

Store::Reading::~Reading()
{
    if (store_.reading_ && --store_.readings_ == 0) store_.Disconnect();
}

Store Store::Open(const std::string& path, const Options& options)
{
    Store store(path, options);
    store.CheckRegularFile();
    store.Connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    store.Adopt(true);
    store.Prepare();
    return store;
}

Store Store::OpenForReading(const std::string& path, const Options& options)
{
    Store store(path, options);
    store.reading_ = true;
    // A file that is not a history of ours is refused here, not at the first read.
    {
        Reading check(store);
    }
    return store;
}

void Store::ConnectForReading()
{
    // Every host that has the file open keeps its log beside it, and the
    // last one to close folds the log back and removes it. With no log there
    // nobody is writing, and SQLite is told that the file does not change
    // (immutable): otherwise even a read-only connection makes a log and its
    // index, and being read-only it can never remove them again. A host that
    // starts during such a read only appends to its own log until it folds
    // it back (after about 1000 pages, or at its end); only a read lasting
    // that long could miss rows or stop as malformed, and the next read goes
    // through the log. With a log there, the read goes through it and its
    // index, as a reader of a live file must; both are there already.
    CheckRegularFile();
    //
    // A log without its index is what a host killed mid-run leaves (the next
    // host to open the file folds it back). SQLite cannot read such a log
    // without making the index beside it, which a read-only connection can
    // never remove, so the read goes through a copy of the file and its log
    // in a private folder instead, made again for each read. The log is
    // copied first: a host that starts meanwhile and folds the log into the
    // file changes only pages the copied log holds as well.
    const bool idle = !Exists(path_ + kLogSuffix);
    std::string name = path_;
    if (!idle && !Exists(path_ + kIndexSuffix)) name = CopyForReading();
    Connect(FileUri(name, idle ? "immutable=1" : "mode=ro"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    Adopt(false);
    Prepare();
}

void Store::CheckRegularFile() const
{
    // SQLite would block on opening a FIFO for reading, says only "disk I/O
    // error" of one it writes to, and the same of a folder.
    struct stat file {};
    if (::stat(path_.c_str(), &file) == 0 && !S_ISREG(file.st_mode))
        Fail(S_ISDIR(file.st_mode) ? "a folder, not a history file" : "not a regular file");
}

std::string Store::CopyForReading()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvane-history-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr)
        Fail(std::string("cannot make a folder to read a copy in: ") + std::strerror(errno));
    copy_ = folder;
    const std::string copy = folder + "/history.db";
    std::error_code e;
    std::filesystem::copy_file(path_ + kLogSuffix, copy + kLogSuffix, e);
    if (!e) std::filesystem::copy_file(path_, copy, e);
    if (e) Fail("cannot copy the file to read it: " + e.message());
    return copy;
}

void Store::Fail(const std::string& what) const { throw Error("history " + path_ + ": " + what); }
void Store::Refuse(const std::string& what) const { throw ForeignFile("history " + path_ + ": " + what); }

std::string Store::Explain(const std::string& doing) const
{
    std::string why = sqlite3_errcode(db_) == SQLITE_BUSY ? "database is locked by another writer (waited " +
                                                                std::to_string(options_.busy_timeout_ms) + " ms)"
                                                          : std::string(sqlite3_errmsg(db_));
    return "history " + path_ + ": " + (doing.empty() ? why : doing + ": " + why);
}

void Store::FailSqlite(const std::string& doing) const
{
    if (sqlite3_errcode(db_) == SQLITE_INTERRUPT) throw Interrupted("history " + path_ + ": read stopped");
    throw Error(Explain(doing));
}

void Store::Connect(const std::string& name, int flags)
{
    int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        int err = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
        std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        bool reading = (flags & SQLITE_OPEN_CREATE) == 0;
        if (rc == SQLITE_CANTOPEN && reading && err == ENOENT) Fail("no such file");
        if (rc == SQLITE_CANTOPEN)
            Fail(std::string(reading ? "cannot open the file" : "cannot open or create the file") +
                 (err != 0 ? std::string(": ") + std::strerror(err) : std::string()));
        Fail(why);
    }
    sqlite3_busy_timeout(db_, options_.busy_timeout_ms);
    if (options_.interrupted)
        sqlite3_progress_handler(
            db_, kInterruptSteps,
            [](void* asked) { return (*static_cast<const std::function<bool()>*>(asked))() ? 1 : 0; },
            const_cast<std::function<bool()>*>(options_.interrupted));
}

void Store::SetBusyTimeout(int ms)
{
    options_.busy_timeout_ms = ms;
    if (db_ != nullptr) sqlite3_busy_timeout(db_, ms);
}

void Store::Adopt(bool may_create)
{
    // Only reads until the file is known to be ours or empty: a journal-mode
    // or schema change would already alter someone else's database.
    auto number = [this](const char* sql) {
        Statement q;
        if (sqlite3_prepare_v2(db_, sql, -1, &q.s, nullptr) != SQLITE_OK || sqlite3_step(q.s) != SQLITE_ROW) {
            if (sqlite3_errcode(db_) == SQLITE_NOTADB) throw ForeignFile(Explain(""));
            FailSqlite("");
        }
        return sqlite3_column_int64(q.s, 0);
    };
    auto application_id = static_cast<std::int32_t>(number("PRAGMA application_id"));
    auto version = number("PRAGMA user_version");
    auto objects = number("SELECT count(*) FROM sqlite_master");

    bool ours = application_id == kApplicationId;
    bool empty = application_id == 0 && version == 0 && objects == 0;
    if (ours && version != kSchemaVersion)
        Refuse("history schema version " + std::to_string(version) + ", this orvane-host reads version " +
               std::to_string(kSchemaVersion) + "; nothing changed");
    if (!ours && !(empty && may_create)) {
        if (empty) Refuse("not an orvane-host history (empty database)");
        char id[16];
        std::snprintf(id, sizeof id, "0x%08x", static_cast<unsigned>(application_id));
        Refuse("not an orvane-host history (application_id " + std::string(id) + ", " + std::to_string(objects) +
               " schema objects); nothing changed");
    }
    if (ours) CheckRowIds();
    if (!may_create) return;
    if (sqlite3_db_readonly(db_, "main") == 1) Fail("cannot write to the file (opened read-only)");

    {
        Statement mode;
        if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode = WAL", -1, &mode.s, nullptr) != SQLITE_OK ||
            sqlite3_step(mode.s) != SQLITE_ROW)
            FailSqlite("cannot use write-ahead logging");
        auto got = reinterpret_cast<const char*>(sqlite3_column_text(mode.s, 0));
        if (got == nullptr || std::strcmp(got, "wal") != 0)
            Fail(std::string("cannot use write-ahead logging (journal mode stays ") + (got ? got : "?") + ")");
    }
    if (sqlite3_exec(db_, kSynchronous, nullptr, nullptr, nullptr) != SQLITE_OK) FailSqlite("");
    if (options_.max_pages > 0) {
        std::string cap = "PRAGMA max_page_count = " + std::to_string(options_.max_pages);
        if (sqlite3_exec(db_, cap.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) FailSqlite("");
    }
    if (empty)
        CreateSchema();
    else
        AddTimeIndex();
}

void Store::CheckRowIds()
{
    // Rows are read in batches after the last id read, which finds each row
    // once only where ids are the table's row ids: whole numbers, each once.
    // A column id of another kind (INTEGER without PRIMARY KEY, INTEGER
    // PRIMARY KEY DESC, a table WITHOUT ROWID) may hold NULL, text or the
    // same id twice, and such rows would be counted but never played.
    auto number = [this](const char* sql) {
        Statement q;
        if (sqlite3_prepare_v2(db_, sql, -1, &q.s, nullptr) != SQLITE_OK || sqlite3_step(q.s) != SQLITE_ROW)
            FailSqlite("");
        return sqlite3_column_int64(q.s, 0);
    };
    if (number("SELECT count(*) FROM pragma_table_info('records')") == 0) return;  // no table: Prepare says so
    const bool row_id =
        number("SELECT count(*) FROM pragma_table_info('records') WHERE pk > 0") == 1 &&
        number("SELECT count(*) FROM pragma_table_info('records') WHERE pk = 1 AND name = 'id' "
               "AND upper(type) = 'INTEGER'") == 1 &&
        number("SELECT count(*) FROM pragma_index_list('records') WHERE origin = 'pk'") == 0;
    if (!row_id)
        Refuse("records' id is not the INTEGER PRIMARY KEY orvane-host makes it, so its rows have no order to "
               "read them in; nothing changed");
}

void Store::CreateSchema()
{
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        FailSqlite("cannot create the history");
    auto rollback_and_fail = [this](const std::string& doing) {
        std::string why = sqlite3_errmsg(db_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        Fail(doing + ": " + why);
    };
    // Another host may have made the file ours between the first look and
    // the write lock; then there is nothing left to create.
    Statement q;
    if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &q.s, nullptr) != SQLITE_OK ||
        sqlite3_step(q.s) != SQLITE_ROW)
        rollback_and_fail("cannot create the history");
    bool still_empty = sqlite3_column_int64(q.s, 0) == 0;
    sqlite3_finalize(q.s);
    q.s = nullptr;
    if (!still_empty) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        Adopt(true);
        return;
    }
    const std::string mark = "PRAGMA application_id = " + std::to_string(kApplicationId);
    const std::string version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    for (const char* sql : {kCreateTable, kCreateIndex})
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            rollback_and_fail("cannot create the history");
    for (const char* sql : kCreateTimeIndex)
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            rollback_and_fail("cannot create the history");
    for (const char* sql : {mark.c_str(), version.c_str(), "COMMIT"})
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            rollback_and_fail("cannot create the history");
}

void Store::Prepare()
{
    if (sqlite3_create_function(db_, "unreadable", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, UnreadableRow,
                                nullptr, nullptr) != SQLITE_OK)
        FailSqlite("not a usable history");
    if (sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, kNewest, -1, &newest_, nullptr) != SQLITE_OK)
        FailSqlite("not a usable history");
}

void Store::Save(std::uint32_t data_id, const unsigned char* record, std::size_t len)
{
    Save(data_id, record, len, kelvra::LocalIsoNow());
}

void Store::Save(std::uint32_t data_id, const unsigned char* record, std::size_t len, const std::string& time)
{
    if (reading_) Fail("record not saved: the history is open for reading only");
    if (!kelvra::IsIsoSecond(time)) Fail("record not saved: time \"" + time + "\" is not like 2026-12-18T12:00:00");
    if (record == nullptr && len != 0) Fail("record not saved: no bytes given");
    sqlite3_bind_text(insert_, 1, time.c_str(), static_cast<int>(time.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 2, data_id);
    // A null pointer would bind SQL NULL; an empty record is still a record.
    if (len == 0)
        sqlite3_bind_zeroblob(insert_, 3, 0);
    else
        sqlite3_bind_blob64(insert_, 3, record, len, SQLITE_STATIC);
    // One statement in autocommit is one transaction: it is all in the log
    // or none of it is.
    int rc = sqlite3_step(insert_);
    if (rc != SQLITE_DONE) {
        const bool busy = sqlite3_errcode(db_) == SQLITE_BUSY;
        std::string reason = Explain("record not saved");
        sqlite3_reset(insert_);
        sqlite3_clear_bindings(insert_);
        if (busy) throw Busy(reason);
        throw Error(reason);
    }
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
}

bool Store::Step(sqlite3_stmt* statement, Stored& row)
{
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) FailSqlite("cannot read the history");
    row.id = sqlite3_column_int64(statement, 0);
    row.unreadable = WhyUnreadable(sqlite3_column_value(statement, 1), sqlite3_column_value(statement, 2),
                                   sqlite3_column_value(statement, 3));
    auto time = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    row.time = time != nullptr ? time : "";
    row.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 2));
    auto bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 3));
    row.bytes.assign(bytes, bytes + sqlite3_column_bytes(statement, 3));
    return true;
}

Latest Store::Newest(std::uint32_t data_id)
{
    Reading reading(*this);
    Latest latest;
    sqlite3_bind_int64(newest_, 1, data_id);
    Stored row;
    bool found;
    try {
        found = Step(newest_, row);
    } catch (...) {
        sqlite3_reset(newest_);
        throw;
    }
    sqlite3_reset(newest_);
    if (!found) return latest;
    if (row.bytes.size() != kelvra::kRecordSize)
        latest.problem = "history " + path_ + ": newest record of data id " + std::to_string(data_id) + " is " +
                         std::to_string(row.bytes.size()) + " bytes, not " + std::to_string(kelvra::kRecordSize) +
                         "; not restored";
    latest.row = std::move(row);
    return latest;
}

void Store::CheckBounds(const Filter& filter) const
{
    const std::string bad = filter.BadBound();
    if (!bad.empty()) Fail(bad);
}

Store::Rows Store::Reading::Select(const std::string& columns, const Filter& filter, const std::string& rest)
{
    store_.CheckBounds(filter);
    // Only fixed clauses are joined here; every value goes in as a parameter.
    // These reads go in the order saved: "+time" keeps SQLite from walking
    // the time index and sorting all the range's rows by id afterwards.
    std::string sql = "SELECT " + columns + " FROM records WHERE 1";
    if (filter.data_id) sql += " AND data_id = :data_id";
    if (!filter.from.empty()) sql += " AND +time >= :from";
    if (!filter.to.empty()) sql += " AND +time <= :to";
    sql += " " + rest;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(store_.db_, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
        sqlite3_finalize(q);
        store_.FailSqlite("cannot read the history");
    }
    Rows rows(store_, q);
    if (filter.data_id) rows.Bind(":data_id", *filter.data_id);
    if (!filter.from.empty()) rows.Bind(":from", kelvra::FirstSecond(filter.from));
    if (!filter.to.empty()) rows.Bind(":to", kelvra::LastSecond(filter.to));
    return rows;
}

Store::Rows::Rows(Rows&& other) noexcept : store_(other.store_), q_(std::exchange(other.q_, nullptr)) {}

Store::Rows::~Rows() { sqlite3_finalize(q_); }

Store::Rows& Store::Rows::Bind(const char* name, std::int64_t value)
{
    sqlite3_bind_int64(q_, sqlite3_bind_parameter_index(q_, name), value);
    return *this;
}

Store::Rows& Store::Rows::Bind(const char* name, const std::string& value)
{
    sqlite3_bind_text(q_, sqlite3_bind_parameter_index(q_, name), value.c_str(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
    return *this;
}

bool Store::Rows::Step()
{
    const int rc = sqlite3_step(q_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) store_->FailSqlite("cannot read the history");
    return rc == SQLITE_ROW;
}

bool Store::Rows::IsNull(int column) const { return sqlite3_column_type(q_, column) == SQLITE_NULL; }

std::int64_t Store::Rows::Int(int column) const { return sqlite3_column_int64(q_, column); }

bool Store::Rows::Next(Stored& row) { return store_->Step(q_, row); }

void Store::ForEach(const Filter& filter, const std::function<void(const Stored&)>& visit)
{
    Reading reading(*this);
    // A time range of one data id: the time index gives the first and last
    // id in it, and only rows between them are read, still in the order
    // saved; those a clock that went back put between are passed over.
    std::int64_t first = 0, last = std::numeric_limits<std::int64_t>::max();
    if (filter.data_id && (!filter.from.empty() || !filter.to.empty()) && TimeIndexed() &&
        !IdsInRange(filter, first, last))
        return;
    Rows rows = reading.Select("id, time, data_id, record", filter, "AND id BETWEEN :first AND :last ORDER BY id");
    rows.Bind(":first", first).Bind(":last", last);
    Stored row;
    while (rows.Next(row)) visit(row);
}

bool Filter::Admits(std::uint32_t row_data_id, const std::string& time) const
{
    if (data_id && *data_id != row_data_id) return false;
    if (!from.empty() && time < kelvra::FirstSecond(from)) return false;
    return to.empty() || time <= kelvra::LastSecond(to);
}

bool Filter::Backwards() const
{
    return !from.empty() && !to.empty() && kelvra::FirstSecond(from) > kelvra::LastSecond(to);
}

std::string Filter::BadBound() const
{
    for (const std::string* bound : {&from, &to})
        if (!bound->empty() && !kelvra::IsIsoTime(*bound)) return kelvra::WhyNotIsoTime(*bound);
    return "";
}

std::vector<Stored> Store::Query(const Filter& filter)
{
    std::vector<Stored> rows;
    ForEach(filter, [&rows](const Stored& row) { rows.push_back(row); });
    return rows;
}

// The time index is built in one transaction, so a host stopped halfway
// leaves the file as it was and the next one tries again. It only adds
// pages (new ones past the end, and the schema's): rows and the pages that
// hold them stay where they are, so a listing reading the file all the
// while still finds them, and readers through the log see the index only
// once it is whole. A file that another host is writing is left without it
// rather than waited for (the build of a year holds the write lock for a
// minute); its queries read every row until a host opens it alone. A file
// at its --max-pages cap, or on a full disk, stays as it is too.
void Store::AddTimeIndex()
{
    if (TimeIndexed()) return;
    sqlite3_busy_timeout(db_, 0);
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        // Counted afresh: a table left by a half-made index would be stale.
        bool ok = sqlite3_exec(db_, "DROP TABLE IF EXISTS records_per_day", nullptr, nullptr, nullptr) == SQLITE_OK;
        for (const char* sql : kCreateTimeIndex)
            ok = ok && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
        ok = ok && sqlite3_exec(db_, kCountDays, nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok || sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_busy_timeout(db_, options_.busy_timeout_ms);
}

bool Store::TimeIndexed()
{
    Statement q;
    if (sqlite3_prepare_v2(db_,
                           "SELECT count(*) FROM sqlite_master WHERE name IN (?1, ?2, 'records_per_day_add',"
                           " 'records_per_day_remove', 'records_per_day_change')",
                           -1, &q.s, nullptr) != SQLITE_OK)
        FailSqlite("cannot read the history");
    sqlite3_bind_text(q.s, 1, kTimeIndex, -1, SQLITE_STATIC);
    sqlite3_bind_text(q.s, 2, kDayCounts, -1, SQLITE_STATIC);
    if (sqlite3_step(q.s) != SQLITE_ROW) FailSqlite("cannot read the history");
    return sqlite3_column_int(q.s, 0) == kTimeIndexObjects;
}

bool Store::HasTimeIndex()
{
    Reading reading(*this);
    return TimeIndexed();
}

namespace {

// Ranges walked one row at a time up to this many rows (a few
// milliseconds in the index), so that each point stands for as many rows
// as the next; past it, spans of time are cut instead.
constexpr std::uint64_t kRowWalkLimit = 100000;

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

bool Store::IdsInRange(const Filter& filter, std::int64_t& first, std::int64_t& last)
{
    CheckBounds(filter);
    const std::string from = filter.from.empty() ? std::string() : kelvra::FirstSecond(filter.from);
    const std::string to = filter.to.empty() ? std::string("~") : kelvra::LastSecond(filter.to);
    Statement q;
    if (sqlite3_prepare_v2(db_,
                           (std::string("SELECT min(id), max(id) FROM records INDEXED BY ") + kTimeIndex +
                            " WHERE data_id = ?1 AND time >= ?2 AND time <= ?3")
                               .c_str(),
                           -1, &q.s, nullptr) != SQLITE_OK)
        FailSqlite("cannot read the history");
    sqlite3_bind_int64(q.s, 1, *filter.data_id);
    sqlite3_bind_text(q.s, 2, from.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q.s, 3, to.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(q.s) != SQLITE_ROW) FailSqlite("cannot read the history");
    if (sqlite3_column_type(q.s, 0) == SQLITE_NULL) return false;
    first = sqlite3_column_int64(q.s, 0);
    last = sqlite3_column_int64(q.s, 1);
    return true;
}

Thinned Store::Thin(const Filter& filter, std::size_t points, const std::function<void(const Stored&)>& visit)
{
    CheckBounds(filter);
    points = std::max<std::size_t>(points, 1);
    Reading reading(*this);
    if (filter.data_id && TimeIndexed()) return ThinByIndex(filter, points, visit);
    // A file without the index: every row read twice, once to count, and in
    // the order saved (a sort by time would hold the whole range).
    Thinned thinned;
    {
        Rows count = reading.Select("count(*)", filter, "");
        if (!count.Step()) FailSqlite("cannot read the history");
        thinned.matched = static_cast<std::uint64_t>(count.Int(0));
    }
    thinned.step = std::max<std::uint64_t>(CeilDiv(thinned.matched, points), 1);
    Rows rows = reading.Select("id, time, data_id, record", filter, "ORDER BY id");
    Stored row;
    for (std::uint64_t seen = 0; rows.Next(row); ++seen)
        if (seen % thinned.step == 0) visit(row);
    return thinned;
}

std::uint64_t Store::CountRange(std::uint32_t data_id, const std::string& from, const std::string& to)
{
    // The rows of whole days come from their counts; only those of the
    // range's first and last day are counted in the index, at most two
    // days' rows whatever the range. Times compare as text, so the rows of
    // times from day X up to (not at) day Y are those whose day is in
    // [X, Y), whatever their text.
    auto number = [&](const std::string& sql, const std::string& a, const std::string& b) {
        Statement q;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &q.s, nullptr) != SQLITE_OK) FailSqlite("cannot read the history");
        sqlite3_bind_int64(q.s, 1, data_id);
        sqlite3_bind_text(q.s, 2, a.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(q.s, 3, b.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(q.s) != SQLITE_ROW) FailSqlite("cannot read the history");
        return static_cast<std::uint64_t>(sqlite3_column_int64(q.s, 0));
    };
    const std::string in_index = std::string("SELECT count(*) FROM records INDEXED BY ") + kTimeIndex +
                                 " WHERE data_id = ?1 AND time >= ?2 AND time ";
    const std::string in_days = "SELECT coalesce(sum(rows), 0) FROM records_per_day WHERE data_id = ?1 AND day >= ?2";
    const bool open_to = to == "~";
    // The day after the first one's: where whole days start.
    std::string whole_from;
    if (!from.empty()) {
        std::int64_t day = 0;
        if (!kelvra::IsoSeconds(from.substr(0, 10) + "T00:00:00", day) || day + 86400 > kelvra::kLastIsoSecond)
            return number(in_index + "<= ?3", from, to);
        whole_from = kelvra::IsoOfSeconds(day + 86400).substr(0, 10);
    }
    const std::string whole_to = open_to ? std::string() : to.substr(0, 10);
    if (!open_to && whole_from > whole_to) return number(in_index + "<= ?3", from, to);
    std::uint64_t rows = 0;
    if (!from.empty()) rows += number(in_index + "< ?3", from, whole_from);
    rows += open_to ? number(in_days, whole_from, "") : number(in_days + " AND day < ?3", whole_from, whole_to);
    if (!open_to) rows += number(in_index + "<= ?3", whole_to, to);
    return rows;
}

Thinned Store::ThinByIndex(const Filter& filter, std::size_t points, const std::function<void(const Stored&)>& visit)
{
    // A range with an open end reaches past any time a row can hold.
    const std::string from = filter.from.empty() ? std::string() : kelvra::FirstSecond(filter.from);
    const std::string to = filter.to.empty() ? std::string("~") : kelvra::LastSecond(filter.to);
    const std::string range = std::string(" FROM records INDEXED BY ") + kTimeIndex +
                              " WHERE data_id = :data_id AND time >= :from AND time <= :to";
    auto prepare = [&](Statement& q, const std::string& sql) {
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &q.s, nullptr) != SQLITE_OK) FailSqlite("cannot read the history");
        sqlite3_bind_int64(q.s, sqlite3_bind_parameter_index(q.s, ":data_id"), *filter.data_id);
        const int at_from = sqlite3_bind_parameter_index(q.s, ":from");
        if (at_from != 0) sqlite3_bind_text(q.s, at_from, from.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(q.s, sqlite3_bind_parameter_index(q.s, ":to"), to.c_str(), -1, SQLITE_TRANSIENT);
    };
    Thinned thinned;
    thinned.matched = CountRange(*filter.data_id, from, to);
    thinned.step = std::max<std::uint64_t>(CeilDiv(thinned.matched, points), 1);
    if (thinned.matched == 0) return thinned;
    Stored row;
    Statement fetch;
    if (sqlite3_prepare_v2(db_, "SELECT id, time, data_id, record FROM records WHERE id = ?1", -1, &fetch.s,
                           nullptr) != SQLITE_OK)
        FailSqlite("cannot read the history");
    auto take = [&](std::int64_t id) {
        sqlite3_bind_int64(fetch.s, 1, id);
        const bool found = Step(fetch.s, row);
        sqlite3_reset(fetch.s);
        if (found) visit(row);
    };
    if (thinned.matched <= kRowWalkLimit) {
        // The index alone gives the ids in time order; only the rows handed
        // out are read.
        Statement q;
        prepare(q, "SELECT id" + range + " ORDER BY time, id");
        for (std::uint64_t seen = 0;; ++seen) {
            const int rc = sqlite3_step(q.s);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) FailSqlite("cannot read the history");
            if (seen % thinned.step == 0) take(sqlite3_column_int64(q.s, 0));
        }
        return thinned;
    }
    // Too many to walk: the range's first and last times, then each span's
    // first row, are each one look into the index. Times are compared as
    // text, so a span's bounds are written as rows spell theirs.
    thinned.by_time = true;
    // One end at a time: min() and max() in one statement walk the range.
    auto end = [&](const char* order) {
        Statement q;
        prepare(q, "SELECT time" + range + " ORDER BY time " + order + " LIMIT 1");
        std::int64_t seconds = 0;
        if (sqlite3_step(q.s) != SQLITE_ROW) FailSqlite("cannot read the history");
        if (!kelvra::IsoSeconds(ColumnText(q.s, 0), seconds))
            Fail("time \"" + kelvra::Spelled(ColumnText(q.s, 0)) + "\" in the range is not like 2026-12-18T12:00:00");
        return seconds;
    };
    const std::int64_t first = end("ASC"), last = end("DESC");
    const std::int64_t span = std::max<std::int64_t>(
        static_cast<std::int64_t>(CeilDiv(static_cast<std::uint64_t>(last - first + 1), points)), 1);
    // The span's start stands in for the range's: with both, SQLite seeks
    // to the range's and walks from there.
    Statement q;
    prepare(q, std::string("SELECT id, time FROM records INDEXED BY ") + kTimeIndex +
                   " WHERE data_id = :data_id AND time >= :start AND time <= :to ORDER BY time, id LIMIT 1");
    const int start = sqlite3_bind_parameter_index(q.s, ":start");
    for (std::int64_t at = first; at <= last; at += span) {
        const std::string bound = kelvra::IsoOfSeconds(at);
        const std::string next = kelvra::IsoOfSeconds(at + span);
        sqlite3_bind_text(q.s, start, bound.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(q.s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) FailSqlite("cannot read the history");
        if (rc == SQLITE_ROW) {
            const std::int64_t id = sqlite3_column_int64(q.s, 0);
            const bool inside = ColumnText(q.s, 1) < next;
            sqlite3_reset(q.s);
            if (inside) take(id);
            // A gap: the next row found is where the next point starts.
        } else {
            sqlite3_reset(q.s);
            break;
        }
    }
    return thinned;
}

}  // namespace history
