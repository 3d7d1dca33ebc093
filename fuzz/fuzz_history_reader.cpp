// A history as a replay reads it, from SQLite files built from the input the
// way a host writes them or a user edits them, read through
// history::Recording: the survey (Look), then a stream driven by the input
// (Next, Skim and Read, SkipThrough, Rewind), held against what the file
// holds.
//
// The input: a byte of file flags, a byte of filter, a row count, the rows,
// then the stream's steps.
//   flags bits 0-1  the id column: 0 INTEGER PRIMARY KEY (as a host makes
//                   it), 1 INTEGER, 2 INTEGER PRIMARY KEY DESC, 3 a table
//                   WITHOUT ROWID
//         bit 2     NOT NULL dropped
//         bit 3     column types dropped (all but id's)
//         bit 4     another program's application id
//         bit 5     another schema version
//         bit 6     a write-ahead log left without its index, as a host
//                   killed mid-run leaves it
//         bit 7     4100 more rows after the input's, more than one read batch
//   filter          bit 7: only data id (the low bits)
//   rows            a kind byte (bits 0-2 the time's kind, 3-5 the data id's,
//                   bit 6 an explicit id), a record kind byte, then the bytes
//                   each kind takes (see Row below)
//   steps           up to 64 bytes, each one call on the stream
//
// Invariants: nothing crashes or leaks; a refusal is history::Error of one
// line, and comes exactly for a file that is not a history of ours, keys its
// rows by anything but the row id, or holds a row the filter takes that is
// not as Save writes it; a file taken surveys as many whole and wrong-size
// records of each data id as it holds, and every call on the stream gives
// what the rows in the order of their ids give; nothing is created beside
// the file.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/harness.h"
#include "fuzz/one_line.h"
#include "history/history_store.h"
#include "history/record_reader.h"
#include "record/iso_time.h"
#include "record/kelvra_record.h"

namespace {

// Names the broken check's line, which a reproducer's report would not.
#define Check(cond) FUZZ_CHECK(cond, "")

constexpr std::size_t kMostRows = 64;
constexpr std::size_t kMostSteps = 64;
constexpr int kExtraRows = 4100;

struct Row {
    std::int64_t id = 0;
    std::string time;
    std::uint32_t data_id = 0;
    std::vector<unsigned char> bytes;
    std::int64_t record_length = -1;  // -1 for NULL
};

// "2026-12-18T12:00:00" plus `seconds`, which may be negative.
std::string TimeAt(int seconds)
{
    int s = 12 * 3600 + seconds;
    int day = 18;
    while (s < 0) s += 86400, --day;
    while (s >= 86400) s -= 86400, ++day;
    char text[32];
    std::snprintf(text, sizeof text, "2026-12-%02dT%02d:%02d:%02d", day, s / 3600, s / 60 % 60, s % 60);
    return text;
}

void Exec(sqlite3* db, const std::string& sql) { sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

std::string Text(orvane_fuzz::Reader& in)
{
    const std::vector<std::uint8_t> b = in.Bytes(in.Byte() % 32);
    return std::string(b.begin(), b.end());
}

// One row of the input into the insert statement's parameters.
void BindRow(orvane_fuzz::Reader& in, sqlite3_stmt* insert, int& clock)
{
    const std::uint8_t kind = in.Byte();
    const std::uint8_t record_kind = in.Byte() % 6;
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    if ((kind & 0x40) != 0) {
        const std::uint8_t b = in.Byte();
        const std::int64_t id = b == 0x7F ? INT64_MAX : b == 0x80 ? INT64_MIN : static_cast<std::int8_t>(b);
        sqlite3_bind_int64(insert, 1, id);
    }
    switch (kind & 7) {
    case 0: clock += 1; [[fallthrough]];
    case 1: sqlite3_bind_text(insert, 2, TimeAt(clock).c_str(), -1, SQLITE_TRANSIENT); break;
    case 2: clock -= in.Byte() % 8; sqlite3_bind_text(insert, 2, TimeAt(clock).c_str(), -1, SQLITE_TRANSIENT); break;
    case 3: sqlite3_bind_text(insert, 2, Text(in).c_str(), -1, SQLITE_TRANSIENT); break;
    case 4: break;  // NULL
    case 5: sqlite3_bind_int64(insert, 2, 20261218); break;
    case 6: sqlite3_bind_double(insert, 2, 1.5); break;
    default: {
        const std::string t = TimeAt(clock);
        sqlite3_bind_blob(insert, 2, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
    }
    switch ((kind >> 3) & 7) {
    case 0:
    case 1:
    case 2: sqlite3_bind_int64(insert, 3, in.Byte() % 4); break;
    case 3: {
        std::uint64_t v = in.U32();
        v |= static_cast<std::uint64_t>(in.U32()) << 32;
        sqlite3_bind_int64(insert, 3, static_cast<std::int64_t>(v));
        break;
    }
    case 4: sqlite3_bind_text(insert, 3, (in.Byte() & 1) != 0 ? "abc" : "1", -1, SQLITE_STATIC); break;
    case 5: sqlite3_bind_double(insert, 3, (in.Byte() & 1) != 0 ? 18446744073709551616.0 : 1.0); break;
    case 6: break;  // NULL
    default: sqlite3_bind_blob(insert, 3, "\x01", 1, SQLITE_STATIC);
    }
    std::vector<unsigned char> bytes;
    switch (record_kind) {
    case 0:
    case 1: {
        const std::uint8_t seed = in.Byte();
        bytes.resize(kelvra::kRecordSize);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(seed * (i + 1));
        sqlite3_bind_blob(insert, 4, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        break;
    }
    case 2: {
        bytes.assign(in.Byte(), 0x5A);
        sqlite3_bind_blob(insert, 4, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        break;
    }
    case 3: break;  // NULL
    case 4: sqlite3_bind_text(insert, 4, std::string(kelvra::kRecordSize, 'x').c_str(), -1, SQLITE_TRANSIENT); break;
    default: sqlite3_bind_int64(insert, 4, 7);
    }
}

// What the file holds under the filter, in id order, read on the writer's
// own connection; false when some row is not as Save writes it.
bool Holds(sqlite3* db, const history::Filter& filter, std::vector<Row>& rows)
{
    std::string sql =
        "SELECT id, time, data_id, record, typeof(time), typeof(data_id), typeof(record) FROM records";
    if (filter.data_id) sql += " WHERE data_id = ?1";
    sql += " ORDER BY id";
    sqlite3_stmt* q = nullptr;
    Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK);
    if (filter.data_id) sqlite3_bind_int64(q, 1, *filter.data_id);
    bool readable = true;
    while (sqlite3_step(q) == SQLITE_ROW) {
        const std::string time_type = reinterpret_cast<const char*>(sqlite3_column_text(q, 4));
        const std::string id_type = reinterpret_cast<const char*>(sqlite3_column_text(q, 5));
        const std::string record_type = reinterpret_cast<const char*>(sqlite3_column_text(q, 6));
        Row r;
        r.id = sqlite3_column_int64(q, 0);
        if (time_type == "text") r.time = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
        const std::int64_t data_id = sqlite3_column_int64(q, 2);
        if (time_type != "text" || !kelvra::IsIsoSecond(r.time) || id_type != "integer" || data_id < 0 ||
            data_id > UINT32_MAX || (record_type != "blob" && record_type != "null"))
            readable = false;
        r.data_id = static_cast<std::uint32_t>(data_id);
        if (record_type == "blob") {
            const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(q, 3));
            r.bytes.assign(b, b + sqlite3_column_bytes(q, 3));
            r.record_length = static_cast<std::int64_t>(r.bytes.size());
        }
        rows.push_back(std::move(r));
    }
    sqlite3_finalize(q);
    return readable;
}

bool Whole(const Row& r) { return r.record_length == static_cast<std::int64_t>(kelvra::kRecordSize); }

void Same(const history::Recorded& got, const Row& want, bool read)
{
    Check(got.where == "record #" + std::to_string(want.id));
    Check(got.time == want.time);
    Check(got.data_id == want.data_id);
    Check(got.bytes == want.bytes);
    if (read) {
        const history::UnitValues v = history::ValuesOf(kelvra::Decode(want.bytes.data(), want.bytes.size()));
        Check(got.values.registers == v.registers && got.values.has_register == v.has_register &&
              got.values.inputs == v.inputs && got.values.has_input == v.has_input);
    }
}

// The stream's model: the rows in id order and the place reached.
struct Model {
    const std::vector<Row>& rows;
    std::size_t at = 0;

    const Row* Next()
    {
        while (at < rows.size() && !Whole(rows[at])) ++at;
        return at < rows.size() ? &rows[at++] : nullptr;
    }
    const Row* SkipThrough(const std::string& through)
    {
        const Row* last = nullptr;
        for (; at < rows.size() && rows[at].time <= through; ++at)
            if (Whole(rows[at])) last = &rows[at];
        return last;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fuzz::InputPath file("history.db");
    static const fuzz::InputPath work("work.db");
    orvane_fuzz::Reader in(data, size);
    const std::uint8_t flags = in.Byte();
    const std::uint8_t filter_byte = in.Byte();
    history::Filter filter;
    if ((filter_byte & 0x80) != 0) filter.data_id = filter_byte & 0x7F;
    const int id_kind = flags & 3;
    const bool loose = (flags & 4) != 0, untyped = (flags & 8) != 0, foreign = (flags & 16) != 0,
               other_version = (flags & 32) != 0, log_without_index = (flags & 64) != 0,
               many = (flags & 128) != 0;

    // The file, as a host or a hand edit leaves it.
    const std::string& built = log_without_index ? work.path() : file.path();
    sqlite3* db = nullptr;
    Check(sqlite3_open(built.c_str(), &db) == SQLITE_OK);
    Exec(db, "PRAGMA synchronous = OFF");
    if (log_without_index) {
        Exec(db, "PRAGMA journal_mode = WAL");
        Exec(db, "PRAGMA wal_autocheckpoint = 0");
    }
    const char* id_column[] = {"id INTEGER PRIMARY KEY", "id INTEGER", "id INTEGER PRIMARY KEY DESC",
                               "id INTEGER PRIMARY KEY"};
    const std::string not_null = loose ? "" : " NOT NULL";
    const std::string time_type = untyped ? "" : " TEXT", id_type = untyped ? "" : " INTEGER",
                      record_type = untyped ? "" : " BLOB";
    Exec(db, std::string("CREATE TABLE records(") + id_column[id_kind] + ", time" + time_type + not_null +
                 ", data_id" + id_type + not_null + ", record" + record_type + not_null + ")" +
                 (id_kind == 3 ? " WITHOUT ROWID" : ""));
    Exec(db, "CREATE INDEX records_by_data_id ON records(data_id, id)");
    Exec(db, "PRAGMA application_id = " + std::to_string(foreign ? 0x12345678 : history::kApplicationId));
    Exec(db, "PRAGMA user_version = " + std::to_string(other_version ? 2 : history::kSchemaVersion));
    Exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO records(id, time, data_id, record) VALUES (?1, ?2, ?3, ?4)", -1,
                             &insert, nullptr) == SQLITE_OK);
    const std::size_t row_count = in.Byte() % (kMostRows + 1);
    int clock = 0;
    for (std::size_t i = 0; i < row_count && !in.empty(); ++i) {
        BindRow(in, insert, clock);
        sqlite3_step(insert);  // a row a constraint refuses is not in the file
    }
    sqlite3_finalize(insert);
    if (many)
        Exec(db, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                     std::to_string(kExtraRows) +
                     ") INSERT INTO records(time, data_id, record) "
                     "SELECT printf('2026-12-18T13:%02d:%02d', x / 60 % 60, x % 60), x % 3, zeroblob(150) FROM n");
    Exec(db, "COMMIT");

    std::vector<Row> rows;
    const bool readable = Holds(db, filter, rows);
    if (log_without_index) {
        // Copied while the writer still has it open: the file without the
        // rows in the log, and the log, without its index.
        std::error_code e;
        std::filesystem::copy_file(work.path(), file.path(), std::filesystem::copy_options::overwrite_existing, e);
        Check(!e);
        std::filesystem::copy_file(work.path() + "-wal", file.path() + "-wal",
                                   std::filesystem::copy_options::overwrite_existing, e);
        Check(!e);
    }
    sqlite3_close(db);
    const bool ours = !foreign && !other_version && id_kind == 0;

    try {
        history::Recording recording(file.path());
        Check(!recording.csv());
        const history::Survey survey = recording.Look(filter);
        Check(ours && readable);

        std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> counts;  // whole, wrong size
        std::uint64_t whole = 0;
        for (const Row& r : rows) {
            auto& c = counts[r.data_id];
            ++(Whole(r) ? c.first : c.second);
            whole += Whole(r) ? 1 : 0;
        }
        Check(survey.records == whole);
        Check(survey.data_ids.size() == counts.size());
        std::size_t i = 0;
        for (const auto& [data_id, c] : counts) {
            const history::Survey::DataId& d = survey.data_ids[i++];
            Check(d.data_id == data_id && d.records == c.first && d.wrong_size == c.second);
        }

        auto stream = recording.Open(filter);
        Check(stream->whole());
        Model model{rows};
        history::Recorded got;
        for (std::size_t step = 0; step < kMostSteps && !in.empty(); ++step) {
            const std::uint8_t op = in.Byte();
            switch (op % 5) {
            case 0:
            case 1: {
                const Row* want = model.Next();
                Check(stream->Next(got) == (want != nullptr));
                if (want != nullptr) Same(got, *want, true);
                break;
            }
            case 2: {
                const Row* want = model.Next();
                Check(stream->Skim(got) == (want != nullptr));
                if (want == nullptr) break;
                Same(got, *want, false);
                if ((op & 8) != 0) {
                    stream->Read(got);
                    Same(got, *want, true);
                }
                break;
            }
            case 3: {
                const std::uint8_t pick = in.Byte();
                const std::string through = pick == 0xFF   ? "0000-00-00T00:00:00"
                                            : pick == 0xFE ? "9999-12-31T23:59:59"
                                            : rows.empty() ? TimeAt(pick)
                                                           : rows[pick % rows.size()].time;
                const Row* want = model.SkipThrough(through);
                Check(stream->SkipThrough(through, got) == (want != nullptr));
                if (want != nullptr) Same(got, *want, false);
                break;
            }
            default:
                stream->Rewind();
                model.at = 0;
            }
        }
        // And once more from the start, to the end; the values of the first
        // rows are held to their bytes (decoding thousands more would only
        // slow the run).
        stream->Rewind();
        model.at = 0;
        for (std::size_t n = 0; n <= rows.size(); ++n) {
            const Row* want = model.Next();
            Check(stream->Next(got) == (want != nullptr));
            if (want == nullptr) break;
            Same(got, *want, n < kMostRows);
        }
    } catch (const history::Error& e) {
        Check(fuzz::OneLine(e.what()));
        Check(!(ours && readable));
    }
    // Read-only: nothing made beside the file, not even the log's index.
    Check(!std::filesystem::exists(file.path() + "-shm"));
    std::error_code ignored;
    for (const std::string* path : {&file.path(), &work.path()})
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(*path + suffix, ignored);
    return 0;
}
