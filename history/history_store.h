// The desk host's history of device records in one SQLite file. Each completed
// poll cycle's record is one row, committed on its own, so a host killed at
// any moment leaves every row it finished and none half-written; at start the
// newest row of each data id goes back to its driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace history {

// Marks a file as ours ("ORVH"); a database with any other mark is left alone.
constexpr std::int32_t kApplicationId = 0x4F525648;
constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 2000;

// One line naming the file and what failed, ready to print as it is:
// "history h.db: record not saved: database or disk is full".
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A save that another writer kept out for the whole busy time-out. Nothing
// was saved, and the same save may work once the other writer lets go.
class Busy : public Error {
public:
    using Error::Error;
};

// The file is there but is not a history of ours (not SQLite, another
// program's database, a newer schema, rows not keyed by their row id): it
// is left as it is, and said apart from a failure to read or write one.
class ForeignFile : public Error {
public:
    using Error::Error;
};

// A read ended because Options::interrupted said so (a client that left, a
// host stopping); nothing is wrong with the file.
class Interrupted : public Error {
public:
    using Error::Error;
};

struct Stored {
    std::int64_t id = 0;
    std::string time;  // desk's local clock at save time, "2026-12-18T12:00:03"
    std::uint32_t data_id = 0;
    std::vector<unsigned char> bytes;  // exactly as saved
    // "" for a row as Save writes it; otherwise why it is not one (a file
    // edited by hand or made by another tool), quoting the cell: "data id
    // -1 is not one of 0..4294967295". Such a row's time, data id and bytes
    // mean nothing.
    std::string unreadable;
};

// The newest row of a data id, and why it cannot go back to the driver.
struct Latest {
    std::optional<Stored> row;  // empty when nothing is stored for the data id
    // "" when row is absent or holds a whole record; otherwise one line, e.g.
    // "history h.db: newest record of data id 258 is 149 bytes, not 150; not restored"
    std::string problem;
};

// Times are ISO 8601 text, "2026-12-18T12:00:00" or a whole day "2026-12-18";
// both ends inclusive, "" for no bound.
struct Filter {
    std::optional<std::uint32_t> data_id;
    std::string from, to;

    // The test a query makes, for rows that come from elsewhere (a CSV of
    // the listing); `time` as stored, "2026-12-18T12:00:03".
    bool Admits(std::uint32_t row_data_id, const std::string& time) const;
    // Both bounds given and the range ending before it starts: a window no
    // row falls in, which a caller says rather than list nothing.
    bool Backwards() const;
    // "" when both bounds are times kelvra::IsIsoTime takes, else what is
    // wrong with the first that is not.
    std::string BadBound() const;
};

struct Options {
    // How long a save waits for another writer before it gives up.
    int busy_timeout_ms = kBusyTimeoutMs;
    // Caps the file at this many pages (0: no cap), e.g. to keep a long desk
    // run from filling a small disk; a save past it fails as a full disk does.
    std::int64_t max_pages = 0;
    // Asked every few thousand steps of SQLite's work while a read runs, from
    // the reading thread: true ends the read with Interrupted. The caller's,
    // kept for as long as the store.
    const std::function<bool()>* interrupted = nullptr;
};

// How Store::Thin picked the rows it handed out.
struct Thinned {
    std::uint64_t matched = 0;  // rows the filter takes
    // About one row handed out for this many matched: 1 when every row was.
    std::uint64_t step = 1;
    // False: every step-th row in time order, from the first. True: the
    // range cut into as many equal spans of time as points were asked for,
    // and the first row of each span that holds one.
    bool by_time = false;
};

class Store {
public:
    // Creates the file if it is missing or empty, or opens a history made
    // here before. Anything else (not SQLite, another program's database, a
    // newer schema) is refused untouched.
    static Store Open(const std::string& path, const Options& options = {});
    // Opens an existing history read-only, creating nothing, not even the
    // log files beside it. Each read then sees what was committed when it
    // began, whether a host is writing the file or not; the store holds no
    // connection between reads, so a reader kept for long neither misses a
    // host that starts later nor keeps a host's log files alive after it ends.
    static Store OpenForReading(const std::string& path, const Options& options = {});

    Store(Store&& other) noexcept;
    Store& operator=(Store&& other) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    const std::string& path() const { return path_; }
    int busy_timeout_ms() const { return options_.busy_timeout_ms; }
    // How long saves wait for another writer from here on.
    void SetBusyTimeout(int ms);

    // Stores the bytes as they came, stamped with the desk's local time (or
    // with the given ISO time). A failed save changes nothing and leaves the
    // store usable for the next one.
    void Save(std::uint32_t data_id, const unsigned char* record, std::size_t len);
    void Save(std::uint32_t data_id, const unsigned char* record, std::size_t len, const std::string& time);

    Latest Newest(std::uint32_t data_id);

    // Rows in the order they were saved.
    std::vector<Stored> Query(const Filter& filter);
    // The same rows, one at a time, for listings of any length.
    void ForEach(const Filter& filter, const std::function<void(const Stored&)>& visit);

    // At most `points` of the rows the filter takes, each one row as it was
    // saved. With a data id and the time index that Open adds they come in
    // time order (then in the order saved), and the rows read grow with
    // `points`, not with the rows the range holds: the range's ends and each
    // span's first row are found in the index, and matched is counted there.
    // Without the index (a file no host has opened since it was made, or
    // one another host was writing) every row is read, in the order saved.
    Thinned Thin(const Filter& filter, std::size_t points, const std::function<void(const Stored&)>& visit);
    // Whether the file has the index on (data id, time) that Thin uses.
    bool HasTimeIndex();

    // A reader's own way through the rows (the replay's, say): one read at a
    // time, and in it selects over a filter's rows stepped at its own pace.
    class Reading;
    class Rows;
    // Throws Error naming the file, "history h.db: " and `what`.
    [[noreturn]] void Fail(const std::string& what) const;

private:
    Store(std::string path, const Options& options);
    void Connect(const std::string& name, int flags);
    void ConnectForReading();
    // A FIFO, a device or a folder is refused by name before SQLite sees it.
    void CheckRegularFile() const;
    // Copies the file and its log into a private folder; the copy's path.
    std::string CopyForReading();
    void Disconnect();
    void Adopt(bool may_create);
    void CreateSchema();
    void AddTimeIndex();
    bool TimeIndexed();
    // The first and last id of the rows a filter with a data id takes, from
    // the time index; false when there are none.
    bool IdsInRange(const Filter& filter, std::int64_t& first, std::int64_t& last);
    std::uint64_t CountRange(std::uint32_t data_id, const std::string& from, const std::string& to);
    Thinned ThinByIndex(const Filter& filter, std::size_t points, const std::function<void(const Stored&)>& visit);
    void Prepare();
    bool Step(sqlite3_stmt* statement, Stored& row);
    void CheckBounds(const Filter& filter) const;
    // A history whose rows are not keyed by their row id cannot be read in
    // the order they were saved.
    void CheckRowIds();
    [[noreturn]] void Refuse(const std::string& what) const;
    std::string Explain(const std::string& doing) const;
    [[noreturn]] void FailSqlite(const std::string& doing) const;

    std::string path_;
    Options options_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* newest_ = nullptr;
    bool reading_ = false;
    int readings_ = 0;  // Readings open; the outermost connects a reader
    std::string copy_;  // the private folder a read goes through, "" for none
};

// One read of the file. A store opened for reading connects for it (through
// a private copy where the file needs one) and lets go at its end, so that
// it creates nothing beside the file and holds nothing between reads; a
// store that writes reads through its own connection. A Reading inside
// another is part of it. Its Rows end before it does, and it before the
// store, which must not be moved meanwhile.
class Store::Reading {
public:
    explicit Reading(Store& store);
    ~Reading();
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

    // "SELECT columns FROM records WHERE" the filter's terms, then `rest`
    // ("AND id > :after ORDER BY id LIMIT 10"). Both are fixed SQL text;
    // values go in through Rows::Bind. The filter's time bounds keep SQLite
    // off the time index, so that rows ordered by id come without a sort.
    // In either text, unreadable(time, data_id, record) is what Rows::Next
    // gives in Stored::unreadable, NULL for a row as Save writes it.
    Rows Select(const std::string& columns, const Filter& filter, const std::string& rest);

private:
    Store& store_;
};

// The rows of one select, stepped one at a time.
class Store::Rows {
public:
    Rows(Rows&& other) noexcept;
    Rows& operator=(Rows&&) = delete;
    ~Rows();

    // Sets the parameter `name` (":after") of the select's text.
    Rows& Bind(const char* name, std::int64_t value);
    Rows& Bind(const char* name, const std::string& value);
    // On to the next row; false after the last. Throws Error when the file
    // cannot be read, Interrupted when Options::interrupted says so.
    bool Step();
    // A column of the row Step is on, counted from 0.
    bool IsNull(int column) const;
    std::int64_t Int(int column) const;
    // Of a select of "id, time, data_id, record": Step, then the row into
    // `row`, its verdict in row.unreadable.
    bool Next(Stored& row);

private:
    friend class Reading;
    Rows(Store& store, sqlite3_stmt* statement) : store_(&store), q_(statement) {}
    Store* store_;
    sqlite3_stmt* q_;
};

}  // namespace history
