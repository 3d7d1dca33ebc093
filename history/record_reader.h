// A recording to play back into the simulated unit: an orvane-host history
// (SQLite) or the CSV that `orvane-host history --csv` writes of one, perhaps
// edited in a spreadsheet since. Either is read one record at a time, never
// whole: a day at one record a second is 86,400 rows a unit.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "history/history_store.h"
#include "history/row_reader.h"
#include "record/kelvra_record.h"

namespace history {

// A unit's values from one record. What the source does not give (a CSV
// without that column or with the cell left empty, the registers 30..46
// that no poll cycle reads) stays as the unit has it.
struct UnitValues {
    std::array<std::uint16_t, kelvra::kUnitRegisterCount> registers{};
    std::bitset<kelvra::kUnitRegisterCount> has_register;
    std::array<bool, kelvra::kInputCount> inputs{};  // inputs 34..98
    std::bitset<kelvra::kInputCount> has_input;
};

// The registers and inputs of a whole 150-byte record.
UnitValues ValuesOf(const kelvra::Record& record);

struct Recorded {
    std::string where;  // "record #17" in a history, "line 18" in a CSV
    std::string time;   // as saved, "2026-12-18T12:00:03"
    std::uint32_t data_id = 0;
    UnitValues values;
    // A history's record as stored, which Stream::Read turns into values.
    std::vector<unsigned char> bytes;
};

class Recording {
public:
    // Opens the file read-only, creating nothing beside it. Throws Error with
    // one line for a file that is neither form, or not one of ours: "history
    // x.db: not an orvane-host history (application_id 0x00000000, 2 schema
    // objects); nothing changed", "x.csv: line 1: no \"time\" column".
    explicit Recording(const std::string& path);
    Recording(Recording&&) noexcept;
    Recording& operator=(Recording&&) noexcept;
    ~Recording();

    const std::string& path() const { return path_; }
    bool csv() const { return store_ == nullptr; }
    // A CSV's named-value columns ("values.return_air_temperature"), which
    // play nothing: the raw columns beside them are the record.
    const std::vector<std::string>& named_columns() const { return named_columns_; }

    // Reads everything the filter takes once, checking every CSV cell and
    // every page of a history on the way, so that a bad file fails before
    // anything plays. Records that are not a whole record (a history's
    // wrong-size rows, the CSV rows that carry their problem) are counted in
    // wrong_size and never played.
    Survey Look(const Filter& filter);

    // One pass over the records the filter takes, in the order they were
    // saved. A stream reads through its recording and must not outlive it.
    class Stream {
    public:
        virtual ~Stream() = default;
        // False after the last record; throws Error when the file cannot be
        // read.
        virtual bool Next(Recorded& record) = 0;
        // The same, but a history's record, which is whole, is left unread
        // (record.values untouched, whole() true) until Read: a replay that
        // finds many records due at once plays only the last of them.
        virtual bool Skim(Recorded& record) { return Next(record); }
        // The values of a record Skim gave (from its bytes).
        virtual void Read(Recorded&) {}
        // Of a stream of whole records: passes every following record saved
        // at `through` ("2026-12-18T12:00:03") or earlier, up to the first
        // saved later, and skims the last of them into `last`; false when
        // there is none. Only the record it stops on is read from the file.
        virtual bool SkipThrough(const std::string&, Recorded&) { return false; }
        // Whether each record sets every value a record holds, so that a
        // later one leaves nothing of an earlier one.
        virtual bool whole() const { return false; }
        // Back before the first record.
        virtual void Rewind() = 0;
    };
    std::unique_ptr<Stream> Open(const Filter& filter);

private:
    std::string path_;
    std::unique_ptr<Store> store_;  // none for a CSV
    std::vector<std::string> named_columns_;
};

}  // namespace history
