// A recording in CSV as a replay reads it: the input is the file's bytes
// (a header, then rows, as `orvane-host history --csv` writes them or a
// spreadsheet saves them), read through history::Recording and, on its own,
// history::CsvRecords.
//
// Invariants: nothing crashes or leaks; a file that is refused throws
// history::Error with one line (no control character, however the file
// spells its cells); every row read has an ISO time of the stored form and
// a name "line N" with N growing; a second pass after Rewind reads the same
// rows; the survey counts the rows the stream plays.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/one_line.h"
#include "history/csv_records.h"
#include "history/record_reader.h"
#include "record/iso_time.h"

namespace {

using fuzz::Check;

struct Row {
    std::string where, time;
    std::uint32_t data_id;
    bool whole;
};

// Every row of one pass; false when the reader refused the file.
bool Pass(history::CsvRecords& csv, std::vector<Row>& rows)
{
    history::CsvRow row;
    try {
        while (csv.Next(row)) {
            Check(kelvra::IsIsoSecond(row.record.time));
            Check(row.record.where.compare(0, 5, "line ") == 0);
            rows.push_back({row.record.where, row.record.time, row.record.data_id, row.problem.empty()});
        }
    } catch (const history::Error& e) {
        Check(fuzz::OneLine(e.what()));
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fuzz::InputPath file("records.csv");
    file.Write(data, size);

    std::vector<Row> first, again;
    bool whole_file = false;
    try {
        history::CsvRecords csv(file.path());
        whole_file = Pass(csv, first);
        if (whole_file) {
            csv.Rewind();
            Check(Pass(csv, again));
            Check(again.size() == first.size());
            for (std::size_t i = 0; i < first.size(); ++i)
                Check(again[i].where == first[i].where && again[i].time == first[i].time &&
                      again[i].data_id == first[i].data_id);
        }
    } catch (const history::Error& e) {
        Check(fuzz::OneLine(e.what()));
    }
    std::uint64_t last_line = 0;
    for (const Row& r : first) {
        const std::uint64_t line = std::stoull(r.where.substr(5));
        Check(line > last_line);
        last_line = line;
    }

    // What a replay does with it: the survey at start, then one pass.
    try {
        history::Recording recording(file.path());
        const history::Survey survey = recording.Look(history::Filter{});
        Check(whole_file);
        std::uint64_t whole = 0;
        for (const Row& r : first) whole += r.whole ? 1 : 0;
        Check(survey.records == whole);
        auto stream = recording.Open(history::Filter{});
        history::Recorded r;
        std::uint64_t played = 0;
        while (stream->Next(r)) ++played;
        Check(played == whole);
    } catch (const history::Error& e) {
        Check(fuzz::OneLine(e.what()));
    }
    return 0;
}
