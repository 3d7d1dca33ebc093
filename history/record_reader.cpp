/*
 * Plays back a SQLite history or a CSV listing as one kind of record stream. The Recording
 * constructor tells the two apart by the file's first bytes and keeps a Store only for SQLite;
 * Look and Open later branch on that pointer. History rows come through a RowCursor and are
 * decoded in a step of their own, so that skipped records cost no decoding. For a CSV, the
 * constructor, Look and each stream parse the path with a CsvRecords of their own.
 */
#include "history/record_reader.h"

#include <cstring>
#include <map>

#include "history/csv_records.h"
#include "record/input_file.h"

namespace history {

namespace {

// The first bytes of every SQLite database file.
constexpr char kSqliteHeader[] = "SQLite format 3";  // and its terminating zero
constexpr std::size_t kSqliteHeaderSize = sizeof kSqliteHeader;

class StoredStream : public Recording::Stream {
public:
    StoredStream(Store& store, const Filter& filter) : cursor_(store, filter) {}

    bool Next(Recorded& record) override
    {
        if (!Skim(record)) return false;
        Read(record);
        return true;
    }
    bool Skim(Recorded& record) override
    {
        // Wrong-size rows were counted when the recording was looked over;
        // they are passed by here, and so is an unreadable row a hand edit
        // adds while the recording plays (one there before is refused).
        do {
            if (!cursor_.Next(row_)) return false;
        } while (row_.bytes.size() != kelvra::kRecordSize || !row_.unreadable.empty());
        Give(record);
        return true;
    }
    void Read(Recorded& record) override
    {
        // Skim and SkipThrough give out only rows of kRecordSize bytes, so a record that came from
        // either is whole here.
        record.values = ValuesOf(kelvra::Decode(record.bytes.data(), record.bytes.size()));
    }
    bool whole() const override { return true; }
    bool SkipThrough(const std::string& through, Recorded& last) override
    {
        if (!cursor_.SkipThrough(through, kelvra::kRecordSize, row_)) return false;
        Give(last);
        return true;
    }
    void Rewind() override { cursor_.Rewind(); }

private:
    // The row last read, as a record that is yet to be read into values.
    void Give(Recorded& record) const
    {
        // Leaves record.values alone: until Read runs, it still holds what an earlier record put
        // there.
        record.where.assign("record #").append(std::to_string(row_.id));
        record.time = row_.time;
        record.data_id = row_.data_id;
        record.bytes = row_.bytes;
    }

    RowCursor cursor_;
    Stored row_;
};

// Keeps the default whole() of false: a row may lack columns or cells, and then an earlier
// record's values still count.
class CsvStream : public Recording::Stream {
public:
    CsvStream(const std::string& path, const Filter& filter) : csv_(path), filter_(filter) {}

    bool Next(Recorded& record) override
    {
        do {
            if (!csv_.Next(row_)) return false;
        } while (!filter_.Admits(row_.record.data_id, row_.record.time) || !row_.problem.empty());
        record = row_.record;
        return true;
    }
    void Rewind() override { csv_.Rewind(); }

private:
    CsvRecords csv_;
    Filter filter_;
    CsvRow row_;
};

}  // namespace

UnitValues ValuesOf(const kelvra::Record& record)
{
    UnitValues v;
    // Registers the record does not carry keep has_register unset, which tells them from registers
    // that are really 0.
    for (const auto& [address, value] : record.registers) {
        v.registers[static_cast<std::size_t>(address)] = value;
        v.has_register.set(static_cast<std::size_t>(address));
    }
    for (std::size_t i = 0; i < record.inputs.size(); ++i) v.inputs[i] = record.inputs[i] != 0;
    v.has_input.set();
    return v;
}

Recording::Recording(const std::string& path) : path_(path)
{
    char head[kSqliteHeaderSize] = {};
    std::size_t have = 0;
    try {
        kelvra::InputFile file(path);
        while (have < sizeof head) {
            // A read may give fewer bytes than asked for, so it is repeated until the header is
            // full or the file ends.
            const std::size_t n = file.Read(head + have, sizeof head - have);
            if (n == 0) break;
            have += n;
        }
    } catch (const kelvra::InputFileError& e) {
        throw Error(e.what());
    }
    if (have == 0) throw Error(path + ": empty file; neither an orvane-host history nor its CSV listing");
    // The length test matters because head starts zero-filled: a file of just the 15 characters
    // "SQLite format 3" would otherwise match all 16 bytes. Shorter files go on to the CSV check.
    if (have == sizeof head && std::memcmp(head, kSqliteHeader, sizeof head) == 0) {
        store_ = std::make_unique<Store>(Store::OpenForReading(path));
        return;
    }
    // Reads and checks the header now, so that a file of another kind fails
    // at once.
    CsvRecords check(path);
    named_columns_ = check.NamedColumns();
}

Recording::Recording(Recording&&) noexcept = default;
Recording& Recording::operator=(Recording&&) noexcept = default;
Recording::~Recording() = default;

Survey Recording::Look(const Filter& filter)
{
    if (store_) return SurveyRows(*store_, filter);
    std::map<std::uint32_t, Survey::DataId> ids;
    CsvRecords csv(path_);
    CsvRow row;
    while (csv.Next(row)) {
        if (!filter.Admits(row.record.data_id, row.record.time)) continue;
        Survey::DataId& d = ids[row.record.data_id];
        d.data_id = row.record.data_id;
        // A data id with nothing but problem rows still gets its entry, with records 0. Two good
        // rows and one bad give records 2 and wrong_size 1.
        ++(row.problem.empty() ? d.records : d.wrong_size);
    }
    Survey survey;
    for (const auto& [id, d] : ids) {
        survey.data_ids.push_back(d);
        survey.records += d.records;
    }
    return survey;
}

std::unique_ptr<Recording::Stream> Recording::Open(const Filter& filter)
{
    // The stream points at the Store on the heap, not at this object, so moving the Recording
    // leaves the stream valid.
    if (store_) return std::make_unique<StoredStream>(*store_, filter);
    return std::make_unique<CsvStream>(path_, filter);
}

}  // namespace history
