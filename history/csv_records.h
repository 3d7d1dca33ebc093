// The CSV form of a history as `orvane-host history --csv` writes it (id,
// time, data_id, stamp, r0..r29, r47..r53, di34..di98, alarms_on, problem),
// read back row by row. A field engineer edits it in a spreadsheet, so the
// columns may come in any order and any may go but time and data_id; any of
// r0..r53 may come, as the unit holds them all. The id, stamp and alarms_on
// cells are read past: the unit's alarms are its inputs. So are the named
// values a listing with a profile writes ("values.return_air_temperature"),
// which NamedColumns lists so that a replay can say it once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "history/csv_columns.h"
#include "history/record_reader.h"
#include "record/input_file.h"

namespace history {

// Lines longer than this are refused rather than buffered: a listing's line
// is under 2 KiB even with all 29 alarms named.
constexpr std::size_t kMaxCsvLine = 64 * 1024;

struct CsvRow {
    Recorded record;
    std::string problem;  // the listing's note on a stored record that is not whole
};

class CsvRecords {
public:
    // Opens the file and reads its header. Throws Error naming the file and
    // the line and column at fault: "x.csv: line 1, column 9: unknown
    // column \"r54\"".
    explicit CsvRecords(const std::string& path);
    ~CsvRecords();
    CsvRecords(const CsvRecords&) = delete;
    CsvRecords& operator=(const CsvRecords&) = delete;

    // The next row that holds cells; false at the end of the file. A cell
    // that does not read throws Error: "x.csv: line 7, column 12 (r7):
    // \"12a\" is not a register value 0..65535".
    bool Next(CsvRow& row);
    // Back to the first row after the header.
    void Rewind();
    // The named values' columns the header holds, read past.
    const std::vector<std::string>& NamedColumns() const { return named_; }

private:
    struct Parser;
    struct Column {
        std::string name;
        CsvCell cell = CsvCell::Id;
        int index = 0;  // register address, or input offset from 34
    };

    bool NextLine(std::string& line);
    bool NextCells();
    void ReadHeader();
    [[noreturn]] void Fail(std::uint64_t line, const std::string& what) const;
    [[noreturn]] void FailCell(std::size_t column, const std::string& what) const;

    kelvra::InputFile file_;
    std::unique_ptr<Parser> parser_;
    std::vector<Column> columns_;
    std::vector<std::string> named_;
    std::string buffer_;  // read ahead of the current line
    std::size_t at_ = 0;  // where in buffer_ the next line starts
    bool end_ = false;
    std::uint64_t line_ = 0;      // lines read
    std::uint64_t row_line_ = 0;  // where the current row began
    std::string text_;            // the current line
};

}  // namespace history
