#include "history/csv_records.h"

#include <csv.h>

#include <charconv>
#include <limits>
#include <map>
#include <optional>

#include "record/data_id.h"
#include "record/iso_time.h"

namespace history {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// What libcsv reads past before a row begins: its blanks (space, tab) and
// line ends.
constexpr const char* kRowBlanks = " \t\r\n";
// Spreadsheets save UTF-8 with this mark in front of the header.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// from_chars takes no leading blank or plus sign, and the end check refuses "12x". A value beyond
// T, such as 65536 for 16 bits, comes back as an error. On false, value may already be
// overwritten: "12x" leaves 12 in it.
template <typename T>
bool Number(const std::string& text, T high, T& value)
{
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && at == end && !text.empty() && value <= high;
}

kelvra::InputFile Opened(const std::string& path)
{
    try {
        return kelvra::InputFile(path);
    } catch (const kelvra::InputFileError& e) {
        throw Error(e.what());
    }
}

}  // namespace

// libcsv does the quoting; one physical line goes in at a time, so that an
// error knows its line.
struct CsvRecords::Parser {
    csv_parser p{};
    // Does not shrink between rows, so its strings are reused; entries from count onward may be
    // left from earlier rows and must not be read.
    std::vector<std::string> cells;
    std::size_t count = 0;  // cells of the current row
    std::size_t keep = 0;   // cells worth keeping; a longer row is only counted
    bool row_done = false;

    Parser() { csv_init(&p, CSV_STRICT | CSV_STRICT_FINI); }
    ~Parser() { csv_free(&p); }

    // An abandoned pass may have left libcsv inside a quoted cell, and the next text would be
    // taken as its continuation. keep is left as it is.
    void Reset()
    {
        csv_free(&p);
        csv_init(&p, CSV_STRICT | CSV_STRICT_FINI);
        count = 0;
        row_done = false;
    }

    static void OnCell(void* text, std::size_t len, void* self_)
    {
        auto& self = *static_cast<Parser*>(self_);
        if (self.count < self.keep) {
            if (self.count == self.cells.size()) self.cells.emplace_back();
            self.cells[self.count].assign(static_cast<const char*>(text), len);
        }
        ++self.count;
    }
    static void OnRow(int, void* self_) { static_cast<Parser*>(self_)->row_done = true; }

    // False on a quoting error.
    bool Feed(const std::string& text)
    {
        return csv_parse(&p, text.data(), text.size(), OnCell, OnRow, this) == text.size();
    }
    bool Finish() { return csv_fini(&p, OnCell, OnRow, this) == 0; }
};

CsvRecords::CsvRecords(const std::string& path) : file_(Opened(path)), parser_(std::make_unique<Parser>())
{
    ReadHeader();
}

CsvRecords::~CsvRecords() = default;

void CsvRecords::Fail(std::uint64_t line, const std::string& what) const
{
    throw Error(file_.path() + ": line " + std::to_string(line) + ": " + what);
}

void CsvRecords::FailCell(std::size_t column, const std::string& what) const
{
    std::string name = column < columns_.size() ? " (" + columns_[column].name + ")" : "";
    throw Error(file_.path() + ": line " + std::to_string(row_line_) + ", column " + std::to_string(column + 1) + name +
                ": " + what);
}

bool CsvRecords::NextLine(std::string& line)
{
    for (;;) {
        const std::size_t newline = buffer_.find('\n', at_);
        if (newline != std::string::npos || end_) {
            // Text after the last newline still counts as a line; only when nothing is left does
            // the call return false.
            if (newline == std::string::npos && at_ == buffer_.size()) return false;
            const std::size_t stop = newline == std::string::npos ? buffer_.size() : newline;
            if (stop - at_ > kMaxCsvLine) Fail(line_ + 1, "longer than " + std::to_string(kMaxCsvLine / 1024) + " KiB");
            line.assign(buffer_, at_, stop - at_);
            // A text a spreadsheet wrote holds no zero byte; a binary file,
            // or a database of another kind, soon does.
            if (line.find('\0') != std::string::npos) Fail(line_ + 1, "a zero byte; this is no CSV text");
            at_ = newline == std::string::npos ? buffer_.size() : newline + 1;
            ++line_;
            // Every line leaves here with a single newline, also inside a quoted cell that spans
            // lines. A last line without one gets it too, so libcsv can close the row.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            line += '\n';
            return true;
        }
        // Checked before more is read, so buffer_ stays within kMaxCsvLine plus one chunk even
        // when the file has no newline at all.
        if (buffer_.size() - at_ > kMaxCsvLine)
            Fail(line_ + 1, "longer than " + std::to_string(kMaxCsvLine / 1024) + " KiB");
        buffer_.erase(0, at_);
        at_ = 0;
        const std::size_t have = buffer_.size();
        buffer_.resize(have + kReadChunk);
        std::size_t n = 0;
        try {
            n = file_.Read(&buffer_[have], kReadChunk);
        } catch (const kelvra::InputFileError& e) {
            throw Error(e.what());
        }
        buffer_.resize(have + n);
        end_ = n == 0;
    }
}

// Gathers the cells of the next row, which may span lines when a quoted
// cell holds a line break. False at the end of the file.
bool CsvRecords::NextCells()
{
    Parser& p = *parser_;
    p.count = 0;
    p.row_done = false;
    std::size_t row_bytes = 0;
    bool begun = false;
    while (!p.row_done) {
        if (!NextLine(text_)) {
            if (!p.Finish()) Fail(row_line_, "a quoted cell is never closed");
            return p.row_done;
        }
        // libcsv passes over lines of blanks without a row, so the row
        // begins on the first line that holds anything else; a quoted line
        // break inside it is a line of the same row.
        if (!begun) row_line_ = line_;
        begun = begun || text_.find_first_not_of(kRowBlanks) != std::string::npos;
        row_bytes += text_.size();
        if (row_bytes > kMaxCsvLine)
            Fail(row_line_, "a row longer than " + std::to_string(kMaxCsvLine / 1024) + " KiB");
        if (!p.Feed(text_)) FailCell(p.count, "a quote out of place (a quoted cell is \"...\", with \"\" for a quote)");
    }
    return true;
}

namespace {

// A named value's column, as a listing with a profile writes it:
// "values." and the value's name, as --json's "values" member names it.
bool IsValueColumn(const std::string& name)
{
    constexpr std::size_t kPrefixSize = sizeof kCsvValuePrefix - 1;
    return name.size() > kPrefixSize && name.compare(0, kPrefixSize, kCsvValuePrefix) == 0 &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", kPrefixSize) == std::string::npos;
}

}  // namespace

void CsvRecords::ReadHeader()
{
    parser_->keep = std::numeric_limits<std::size_t>::max();
    if (!NextCells()) Fail(1, "no header; expected id,time,data_id,... as orvane-host history --csv writes");
    const Parser& p = *parser_;

    std::map<std::string, Column> known;
    for (const CsvColumn& c : kCsvNamedColumns) known[c.name] = {c.name, c.cell, 0};
    for (int a = 0; a < kelvra::kUnitRegisterCount; ++a) {
        const std::string name = CsvRegisterColumn(a);
        known[name] = {name, CsvCell::Register, a};
    }
    for (int i = 0; i < kelvra::kInputCount; ++i) {
        const std::string name = CsvInputColumn(kelvra::kFirstInput + i);
        known[name] = {name, CsvCell::Input, i};
    }

    std::map<std::string, std::size_t> seen;
    for (std::size_t c = 0; c < p.count; ++c) {
        std::string name = p.cells[c];
        if (c == 0 && name.compare(0, 3, kByteOrderMark) == 0) name.erase(0, 3);
        auto k = known.find(name);
        if (k == known.end() && IsValueColumn(name)) {
            k = known.emplace(name, Column{name, CsvCell::Value, 0}).first;
            named_.push_back(name);
        }
        if (k == known.end()) FailCell(c, "unknown column \"" + kelvra::Spelled(name) + "\"");
        auto [where, fresh] = seen.emplace(name, c);
        if (!fresh)
            FailCell(c, "column \"" + kelvra::Spelled(name) + "\" again (first in column " +
                            std::to_string(where->second + 1) + ")");
        columns_.push_back(k->second);
    }
    for (const char* needed : {"time", "data_id"})
        if (seen.count(needed) == 0) Fail(row_line_, std::string("no \"") + needed + "\" column");
    parser_->keep = columns_.size();
}

bool CsvRecords::Next(CsvRow& row)
{
    for (;;) {
        if (!NextCells()) return false;
        const Parser& p = *parser_;
        // A line of commas only (a spreadsheet's empty row) holds nothing.
        bool blank = true;
        for (std::size_t c = 0; c < p.count && c < p.keep && blank; ++c) blank = p.cells[c].empty();
        if (blank) continue;
        if (p.count != columns_.size())
            Fail(row_line_, std::to_string(p.count) + " cells, but the header has " + std::to_string(columns_.size()) +
                                " columns");
        break;
    }
    const Parser& p = *parser_;
    Recorded& r = row.record;
    r.where = "line " + std::to_string(row_line_);
    r.time.clear();
    r.data_id = 0;
    r.values = UnitValues{};
    row.problem.clear();
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        const std::string& cell = p.cells[c];
        const Column& col = columns_[c];
        switch (col.cell) {
        case CsvCell::Id:
        case CsvCell::Stamp:
        case CsvCell::Value:
        case CsvCell::AlarmsOn:
            break;
        case CsvCell::Time:
            if (!kelvra::IsIsoSecond(cell))
                FailCell(c, "\"" + kelvra::Spelled(cell) + "\" is not a time like 2026-12-18T12:00:00");
            r.time = cell;
            break;
        case CsvCell::DataId:
            if (const std::optional<std::uint32_t> id = kelvra::ParseDataId(cell))
                r.data_id = *id;
            else
                FailCell(c, "\"" + kelvra::Spelled(cell) + "\" is not a data id 0..4294967295");
            break;
        case CsvCell::Register: {
            if (cell.empty()) break;
            std::uint16_t v = 0;
            if (!Number<std::uint16_t>(cell, 65535, v))
                FailCell(c, "\"" + kelvra::Spelled(cell) + "\" is not a register value 0..65535");
            r.values.registers[static_cast<std::size_t>(col.index)] = v;
            r.values.has_register.set(static_cast<std::size_t>(col.index));
            break;
        }
        case CsvCell::Input:
            if (cell.empty()) break;
            if (cell != "0" && cell != "1")
                FailCell(c, "\"" + kelvra::Spelled(cell) + "\" is not an input state 0 or 1");
            r.values.inputs[static_cast<std::size_t>(col.index)] = cell == "1";
            r.values.has_input.set(static_cast<std::size_t>(col.index));
            break;
        case CsvCell::Problem:
            row.problem = cell;
            break;
        }
    }
    return true;
}

void CsvRecords::Rewind()
{
    try {
        file_.Rewind();
    } catch (const kelvra::InputFileError& e) {
        throw Error(e.what());
    }
    // Text buffered from the old position would otherwise be served first. line_ restarts so that
    // messages name the same lines in each pass.
    buffer_.clear();
    at_ = 0;
    end_ = false;
    line_ = 0;
    parser_->Reset();
    // With keep at 0 the header's cells are counted but not copied. The saved value must come back
    // afterwards, or Next would take each row for a blank one and skip it.
    const std::size_t keep = parser_->keep;
    // The header was read and checked when the file was opened.
    parser_->keep = 0;
    NextCells();
    parser_->keep = keep;
}

}  // namespace history
