#include "history/row_reader.h"

#include <limits>

#include "record/kelvra_record.h"

namespace history {

namespace {

// Names the first row the survey found unplayable, and why.
[[noreturn]] void DescribeUnplayable(Store& store, Store::Reading& reading, std::int64_t id)
{
    Store::Rows rows = reading.Select("id, time, data_id, record", Filter{}, "AND id = :id");
    rows.Bind(":id", id);
    Stored row;
    // Only a hand edit between the survey and this, in a file being
    // written, takes the row away; SQLite's own words for it, then.
    if (!rows.Next(row)) store.Fail("cannot read the history: no more rows available");
    store.Fail("record #" + std::to_string(id) + ": " + row.unreadable);
}

}  // namespace

Survey SurveyRows(Store& store, const Filter& filter)
{
    Store::Reading reading(store);
    // The record's length in bytes, whatever its type; a NULL is no record.
    const std::string bytes = "coalesce(length(CAST(record AS BLOB)), -1)";
    const std::string whole = std::to_string(kelvra::kRecordSize);
    Store::Rows rows = reading.Select("data_id, sum(" + bytes + " = " + whole + "), sum(" + bytes + " <> " + whole +
                                          "), min(CASE WHEN unreadable(time, data_id, record) IS NULL THEN NULL "
                                          "ELSE id END)",
                                      filter, "GROUP BY data_id ORDER BY data_id");
    Survey survey;
    // Any id may be the first unplayable one, 0 and below too.
    std::optional<std::int64_t> unplayable;
    while (rows.Step()) {
        if (!rows.IsNull(3)) {
            const std::int64_t id = rows.Int(3);
            if (!unplayable || id < *unplayable) unplayable = id;
        }
        Survey::DataId d;
        d.data_id = static_cast<std::uint32_t>(rows.Int(0));
        d.records = static_cast<std::uint64_t>(rows.Int(1));
        d.wrong_size = static_cast<std::uint64_t>(rows.Int(2));
        survey.records += d.records;
        survey.data_ids.push_back(d);
    }
    if (unplayable) DescribeUnplayable(store, reading, *unplayable);
    return survey;
}

RowCursor::RowCursor(Store& store, const Filter& filter) : store_(&store), filter_(filter)
{
    const std::string bad = filter.BadBound();
    if (!bad.empty()) store.Fail(bad);
}

bool RowCursor::Next(Stored& row)
{
    if (next_ == filled_ && !ReadBatch()) return false;
    row = batch_[next_++];
    return true;
}

bool RowCursor::ReadBatch()
{
    // The read that found the end a moment ago (SkipThrough's) stands for
    // this one: a loop through a small recording reads the file once a
    // round, not twice.
    if (at_end_) {
        at_end_ = false;
        return false;
    }
    // Each batch is one read of its own, taken up after the last row handed
    // out: a reader that takes a day over the file neither holds a
    // connection all that time nor misses what a host adds meanwhile. The
    // rows are kept from batch to batch, so that their text and bytes are
    // copied into room already there.
    Store::Reading reading(*store_);
    // The first rows stay in memory for a Rewind while nothing follows them.
    if (from_start_ && filled_ > 0 && !AnyAfter(reading)) return false;
    filled_ = 0;
    next_ = 0;
    from_start_ = !after_;
    Store::Rows rows = reading.Select("id, time, data_id, record", filter_,
                                      After() + "ORDER BY id LIMIT " + std::to_string(kCursorBatch));
    BindAfter(rows);
    if (batch_.size() < kCursorBatch) batch_.resize(kCursorBatch);
    while (filled_ < kCursorBatch && rows.Next(batch_[filled_])) ++filled_;
    if (filled_ == 0) return false;
    after_ = batch_[filled_ - 1].id;
    return true;
}

bool RowCursor::AnyAfter(Store::Reading& reading) const
{
    Store::Rows rows = reading.Select("id", filter_, "AND id > :after LIMIT 1");
    rows.Bind(":after", *after_);
    return rows.Step();
}

bool RowCursor::SkipThrough(const std::string& through, std::size_t size, Stored& last)
{
    bool found = false;
    for (; next_ < filled_ && batch_[next_].time <= through; ++next_)
        if (batch_[next_].bytes.size() == size && batch_[next_].unreadable.empty()) {
            last = batch_[next_];
            found = true;
        }
    if (next_ < filled_) return found;
    // The batch is used up: the rest of the way is found by the file, and
    // only the row it ends on comes out. The batch stays for a Rewind.
    Store::Reading reading(*store_);
    std::optional<std::int64_t> before;  // the first row saved later; none when there is none
    {
        // An aggregate without GROUP BY gives its one row, NULL for none.
        Store::Rows rows = reading.Select("min(id)", filter_, After() + "AND +time > :through");
        BindAfter(rows);
        rows.Bind(":through", through);
        if (rows.Step() && !rows.IsNull(0)) before = rows.Int(0);
    }
    Store::Rows rows = reading.Select("id, time, data_id, record", filter_,
                                      After() + (before ? "AND id < :before " : "") +
                                          "AND length(CAST(record AS BLOB)) = :size AND "
                                          "unreadable(time, data_id, record) IS NULL ORDER BY id DESC LIMIT 1");
    BindAfter(rows);
    if (before) rows.Bind(":before", *before);
    rows.Bind(":size", static_cast<std::int64_t>(size));
    const bool more = rows.Next(last);
    if (more || before) {
        // Whatever lies between is passed too: it is not whole. The rows in
        // memory are no longer the next ones.
        if (!before)
            after_ = last.id;
        else if (*before == std::numeric_limits<std::int64_t>::min())
            after_.reset();  // no row comes before it
        else
            after_ = *before - 1;
        filled_ = next_ = 0;
        from_start_ = false;
    } else {
        at_end_ = true;
    }
    return found || more;
}

void RowCursor::Rewind()
{
    next_ = 0;
    at_end_ = false;
    // The first rows are in memory still: played again from there, and
    // the file is read on from the last of them.
    if (from_start_) return;
    filled_ = 0;
    after_.reset();
}

std::string RowCursor::After() const { return after_ ? "AND id > :after " : ""; }

void RowCursor::BindAfter(Store::Rows& rows) const
{
    if (after_) rows.Bind(":after", *after_);
}

}  // namespace history
