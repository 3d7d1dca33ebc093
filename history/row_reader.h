// The replay's reading of a history: one pass over the rows a filter takes,
// to see what they hold before anything plays, then a cursor per unit that
// takes them at the unit's own pace. Both read through the store's Reading
// and Rows, as any reader of the file does, never through a connection of
// their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history/history_store.h"

namespace history {

// Rows a RowCursor reads at a time: about 1 MiB of whole records. A
// recording of no more rows a unit is read once and then played from
// memory, however often a loop comes round; a replay at speed through
// densely saved rows would otherwise open the file at every few requests.
constexpr std::size_t kCursorBatch = 4096;

// What a filter's rows hold, from one pass over them: enough to map a
// recording's data ids to units before playing it.
struct Survey {
    struct DataId {
        std::uint32_t data_id = 0;
        std::uint64_t records = 0;  // of the record size
        std::uint64_t wrong_size = 0;
    };
    std::vector<DataId> data_ids;  // in data id order
    std::uint64_t records = 0;     // of the record size, all data ids
};

// Reads every row the filter takes once, so a damaged file (one cut short,
// say) fails here rather than halfway through a replay; so does the first
// row whose time or data id is not as Save writes them (a file edited by
// hand), named by its id. A NULL record counts as wrong_size.
Survey SurveyRows(Store& store, const Filter& filter);

// The rows a filter takes, in the order saved, one at a time at the
// reader's own pace (a replay keeps one per unit for as long as it plays).
// Reads through the store, so it must not outlive it nor see it moved.
class RowCursor {
public:
    // Throws Error when a bound of the filter is not a time.
    RowCursor(Store& store, const Filter& filter);

    // False after the last row; throws Error when the file cannot be read.
    bool Next(Stored& row);
    // Passes every following row whose time is `through` or earlier, up to
    // the first that is later, reading only the last of them that is `size`
    // bytes long: true with it in `last`, false when there is none. A
    // replay far behind a dense recording catches up in one read.
    bool SkipThrough(const std::string& through, std::size_t size, Stored& last);
    // Back before the first row.
    void Rewind();

private:
    // The next rows into batch_; false at the end.
    bool ReadBatch();
    // Whether a row the filter takes comes after after_; inside a read.
    bool AnyAfter(Store::Reading& reading) const;
    std::string After() const;  // "AND id > :after " once a row is read
    void BindAfter(Store::Rows& rows) const;

    Store* store_;
    Filter filter_;
    std::vector<Stored> batch_;
    std::size_t filled_ = 0;   // rows of batch_ read this time
    bool from_start_ = false;  // batch_ holds the first rows the filter takes
    bool at_end_ = false;      // SkipThrough has just found no row after after_
    std::size_t next_ = 0;
    // Id of the last row read; none before the first, since any id may be
    // the first (0 and below too, in a file edited by hand).
    std::optional<std::int64_t> after_;
};

}  // namespace history
