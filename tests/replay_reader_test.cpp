// The reader a replay plays from: a history and its CSV listing give the same
// records, a spreadsheet's edits of the CSV read as meant, and every file
// that is not a recording fails in one line before anything plays.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "history/csv_records.h"
#include "history/listing.h"
#include "history/record_reader.h"
#include "replay_fixture.h"
#include "temp_dir.h"

namespace {

using history::Filter;
using history::Recorded;
using history::Recording;
using orvane_test::RecordBytes;
using orvane_test::StoredRow;

// Two data ids, a row that is not a whole record, times across midnight.
std::vector<StoredRow> Rows()
{
    // The third row has 149 bytes, one short of a whole record. It takes row number 3 in the
    // history but is never played, so the tests expect five records out of six rows.
    return {
        {258, "2026-12-18T23:59:58", RecordBytes(258, 0, {60})},
        {259, "2026-12-18T23:59:59", RecordBytes(259, 100)},
        {258, "2026-12-19T00:00:00", orvane_test::Bytes(149, 7)},
        {258, "2026-12-19T00:00:01", RecordBytes(258, 1000, {62, 98})},
        {259, "2026-12-19T00:00:02", RecordBytes(259, 2000, {34})},
        {258, "2026-12-19T00:00:03", RecordBytes(258, 3000)},
    };
}

// Reads a stream to its end. Next fills the same object each time, so every record is copied into
// the result before the following call.
std::vector<Recorded> All(Recording& r, const Filter& f)
{
    std::vector<Recorded> out;
    auto stream = r.Open(f);
    Recorded one;
    while (stream->Next(one)) out.push_back(one);
    return out;
}

// Makes the CSV listing in this process through ListHistory, without running orvane-host. A
// failure is noted with its message, but the text made so far is still returned.
std::string Csv(const std::string& db)
{
    history::ListOptions o;
    o.path = db;
    o.format = history::ListOptions::Csv;
    std::ostringstream out, err;
    EXPECT_EQ(history::ListHistory(o, out, err), 0) << err.str();
    return out.str();
}

class ReplayReader : public ::testing::Test {
protected:
    // Call this once in a test: the store adds to a file that exists, so a second call would
    // double the rows.
    std::string History()
    {
        const std::string path = temp_ / "rec.db";
        orvane_test::WriteHistory(path, Rows());
        return path;
    }
    orvane_test::TempDir temp_;
};

TEST_F(ReplayReader, HistoryAndItsCsvListingGiveTheSameRecords)
{
    const std::string db = History();
    const std::string csv = temp_ / "rec.csv";
    orvane_test::WriteText(csv, Csv(db));
    // From here on both recordings are asked the same questions, and the answers must agree except
    // for where a record is said to stand.
    Recording from_db(db), from_csv(csv);
    EXPECT_FALSE(from_db.csv());
    EXPECT_TRUE(from_csv.csv());

    struct Case {
        const char* name;
        Filter filter;
        std::vector<std::string> times;
    };
    // A filter is a data id, a first time and a last time; an empty time leaves that end open. A
    // last time of just 2026-12-18 takes in the whole day, up to 23:59:59, although as text it
    // sorts before every time of that day. The short row at 00:00:00 is missing from all the
    // lists.
    const Case cases[] = {
        {"everything", {}, {"23:59:58", "23:59:59", "00:00:01", "00:00:02", "00:00:03"}},
        {"one data id", {258, "", ""}, {"23:59:58", "00:00:01", "00:00:03"}},
        {"from a time", {std::nullopt, "2026-12-19T00:00:01", ""}, {"00:00:01", "00:00:02", "00:00:03"}},
        {"up to a day, inclusive", {std::nullopt, "", "2026-12-18"}, {"23:59:58", "23:59:59"}},
        {"from a day", {259, "2026-12-19", ""}, {"00:00:02"}},
        {"a window of one second", {std::nullopt, "2026-12-19T00:00:02", "2026-12-19T00:00:02"}, {"00:00:02"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Recorded> a = All(from_db, c.filter), b = All(from_csv, c.filter);
        // Both sizes are asserted, because the loop below indexes a, b and the expected times
        // together.
        ASSERT_EQ(a.size(), c.times.size());
        ASSERT_EQ(b.size(), c.times.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            SCOPED_TRACE(a[i].where + " / " + b[i].where);
            // The first 11 characters are the date and the T, so "2026-12-18T23:59:58" leaves
            // "23:59:58".
            EXPECT_EQ(a[i].time.substr(11), c.times[i]);
            EXPECT_EQ(a[i].time, b[i].time);
            EXPECT_EQ(a[i].data_id, b[i].data_id);
            EXPECT_EQ(a[i].values.registers, b[i].values.registers);
            // The has_ flags say which registers and inputs a record gives at all. A zero that was
            // recorded and a register that was not must stay different in both forms.
            EXPECT_EQ(a[i].values.has_register, b[i].values.has_register);
            EXPECT_EQ(a[i].values.inputs, b[i].values.inputs);
            EXPECT_EQ(a[i].values.has_input, b[i].values.has_input);
        }
    }

    // A whole record gives the 37 registers a poll cycle reads and all 65
    // inputs; the rest of the unit's registers stay as they are.
    const Recorded r = All(from_db, {258, "2026-12-19", ""}).front();
    EXPECT_EQ(r.where, "record #4");
    EXPECT_EQ(All(from_csv, {258, "2026-12-19", ""}).front().where, "line 5");
    EXPECT_EQ(r.values.has_register.count(), static_cast<std::size_t>(kelvra::kRecordRegisterCount));
    // The record was made with base 1000, so register 26 holds 1000 + 26.
    EXPECT_EQ(r.values.registers[26], 1026);
    EXPECT_TRUE(r.values.has_register[53]);
    // Register 30 lies in a gap between the blocks that a record holds, although registers on both
    // sides of it are given.
    EXPECT_FALSE(r.values.has_register[30]);
    EXPECT_TRUE(r.values.has_input.all());
    // Inputs are numbered from 34 but stored from 0, so input 62 is bit 28 and input 98 is bit 64,
    // the last of the 65.
    EXPECT_TRUE(r.values.inputs[62 - 34]);
    EXPECT_TRUE(r.values.inputs[98 - 34]);
    // Input 60 was on in the first record of this data id. It must be off here, because a whole
    // record says so for every input.
    EXPECT_FALSE(r.values.inputs[60 - 34]);

    for (Recording* rec : {&from_db, &from_csv}) {
        const history::Survey s = rec->Look({});
        ASSERT_EQ(s.data_ids.size(), 2u);
        EXPECT_EQ(s.data_ids[0].data_id, 258u);
        EXPECT_EQ(s.data_ids[0].records, 3u);
        // Rows of the wrong size are counted apart: 258 has three records and one such row, 259
        // has two records, and the total of 5 leaves the short row out.
        EXPECT_EQ(s.data_ids[0].wrong_size, 1u);
        EXPECT_EQ(s.data_ids[1].data_id, 259u);
        EXPECT_EQ(s.data_ids[1].records, 2u);
        EXPECT_EQ(s.records, 5u);
        // From 00:00:02 on there is one record of 259 and one of 258, so a survey follows the
        // filter as a stream does.
        EXPECT_EQ(rec->Look({std::nullopt, "2026-12-19T00:00:02", ""}).records, 2u);
    }
}

TEST_F(ReplayReader, StreamsStartOverWhenRewound)
{
    const std::string db = History();
    const std::string csv = temp_ / "rec.csv";
    orvane_test::WriteText(csv, Csv(db));
    for (const std::string& path : {db, csv}) {
        SCOPED_TRACE(path);
        Recording rec(path);
        auto stream = rec.Open({258, "", ""});
        Recorded r;
        ASSERT_TRUE(stream->Next(r));
        ASSERT_TRUE(stream->Next(r));
        // Two of the three matching records are read by now. A rewind that only reset part of the
        // position would lose or repeat one in the list below.
        stream->Rewind();
        std::vector<std::string> times;
        while (stream->Next(r)) times.push_back(r.time);
        EXPECT_EQ(times,
                  (std::vector<std::string>{"2026-12-18T23:59:58", "2026-12-19T00:00:01", "2026-12-19T00:00:03"}));
    }
}

TEST_F(ReplayReader, AHistoryIsReadInBatchesAndSeesRowsAddedMeanwhile)
{
    // Over two batches of rows of two data ids, then more while reading.
    const std::string path = temp_ / "long.db";
    // The rows alternate between two data ids, so 258 has half of them, kCursorBatch + 5. Its
    // records therefore run past one batch, whether a batch counts all rows or only the matching
    // ones.
    const std::size_t rows = 2 * history::kCursorBatch + 10;
    {
        history::Store store = history::Store::Open(path);
        // Even rows belong to 258 and row i has base i, so register 0 of that data id's records
        // reads 0, 2, 4 and so on.
        for (std::size_t i = 0; i < rows; ++i) {
            const auto b = RecordBytes(258 + i % 2, static_cast<unsigned>(i));
            store.Save(258 + i % 2, b.data(), b.size(), "2026-12-18T12:00:00");
        }
    }
    Recording rec(path);
    auto stream = rec.Open({258, "", ""});
    // The loop below tests the count before it calls Next, and the count is exactly what 258 has
    // so far. The stream is thus never asked past its last row until the next block has added one.
    std::vector<int> bases;
    Recorded r;
    while (bases.size() < history::kCursorBatch + 5 && stream->Next(r)) bases.push_back(r.values.registers[0]);
    {
        // A second store opens the file while the stream is still in use, as a host that goes on
        // recording would, and is closed again before reading resumes.
        history::Store writer = history::Store::Open(path);
        const auto b = RecordBytes(258, 60000);
        writer.Save(258, b.data(), b.size(), "2026-12-18T12:00:01");
    }
    while (stream->Next(r)) bases.push_back(r.values.registers[0]);
    // The records from before plus the one added: a row skipped or read twice where two batches
    // meet would change this number or the even sequence checked next.
    ASSERT_EQ(bases.size(), rows / 2 + 1);
    for (std::size_t i = 0; i < rows / 2; ++i) ASSERT_EQ(bases[i], static_cast<int>(2 * i));
    EXPECT_EQ(bases.back(), 60000);

    stream->Rewind();
    // Rewinding goes back to the first row of the file, not to the start of the batch being read.
    ASSERT_TRUE(stream->Next(r));
    EXPECT_EQ(r.where, "record #1");
}

TEST_F(ReplayReader, CsvAsASpreadsheetSavesIt)
{
    // Columns in another order and most of them gone, a byte-order mark,
    // CRLF line ends, quoted cells, an empty cell (the unit's value stays),
    // a row of empty cells, and the listing's row of a record that was not
    // whole.
    const std::string path = temp_ / "edited.csv";
    // The byte-order mark is a literal of its own because a hex escape takes every hex digit that
    // follows: joined to "di60", the d would become part of the last byte.
    orvane_test::WriteText(path,
                           "\xEF\xBB\xBF"
                           "di60,r26,\"time\",data_id,r40,problem\r\n"
                           "1,210,2026-12-18T12:00:00,258,7,\r\n"
                           ",,,,,\r\n"
                           "0,,\"2026-12-18T12:00:05\",258,8,\r\n"
                           ",,2026-12-18T12:00:06,258,,\"stored record is 149 bytes, not 150\"\r\n");
    Recording rec(path);
    const std::vector<Recorded> rows = All(rec, {});
    // Four rows follow the header. The one of empty cells is passed over and the one with a
    // problem text is not played, which leaves two.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].where, "line 2");
    EXPECT_EQ(rows[0].values.has_register.count(), 2u);
    EXPECT_EQ(rows[0].values.registers[26], 210);
    EXPECT_EQ(rows[0].values.registers[40], 7);
    EXPECT_EQ(rows[0].values.has_input.count(), 1u);
    EXPECT_TRUE(rows[0].values.inputs[60 - 34]);
    EXPECT_EQ(rows[1].where, "line 4");
    EXPECT_EQ(rows[1].time, "2026-12-18T12:00:05");
    EXPECT_FALSE(rows[1].values.has_register[26]);
    EXPECT_EQ(rows[1].values.registers[40], 8);
    // A cell of 0 gives the input as off, which is not the same as an empty cell: the next check
    // sees that it is marked as given.
    EXPECT_FALSE(rows[1].values.inputs[60 - 34]);
    EXPECT_TRUE(rows[1].values.has_input[60 - 34]);
    const history::Survey s = rec.Look({});
    ASSERT_EQ(s.data_ids.size(), 1u);
    EXPECT_EQ(s.data_ids[0].records, 2u);
    EXPECT_EQ(s.data_ids[0].wrong_size, 1u);
}

TEST_F(ReplayReader, FilesThatAreNoRecordingFailInOneLine)
{
    const std::string good_db = History();
    const std::string header = Csv(good_db).substr(0, Csv(good_db).find('\n') + 1);
    // Cuts out the first data row with its line end: it starts where the header stops and runs up
    // to and including the next line end.
    const std::string first_row =
        Csv(good_db).substr(header.size(), Csv(good_db).find('\n', header.size()) + 1 - header.size());
    // Builds a CSV of the header and one row from the real listing, so a case differs from a good
    // file in a single cell. It splits at every comma, so the row it uses must not hold a quoted
    // one.
    auto cell = [&](const std::string& column, const std::string& value) {
        // The first row with one cell changed.
        std::vector<std::string> names, cells;
        std::string name, text;
        std::istringstream h(header.substr(0, header.size() - 1)), r(first_row.substr(0, first_row.size() - 1));
        while (std::getline(h, name, ',')) names.push_back(name);
        while (std::getline(r, text, ',')) cells.push_back(text);
        // getline gives no last item when the text ends in a comma: "a,b," yields two cells, not
        // three. The character before the line end tells, and the missing empty cell is added so
        // that names and cells stay in step.
        if (first_row[first_row.size() - 2] == ',') cells.push_back("");
        std::string row;
        for (std::size_t i = 0; i < names.size(); ++i)
            row += (i ? "," : "") + (names[i] == column ? value : cells.at(i));
        return header + row + "\n";
    };
    const auto full_size = std::filesystem::file_size(good_db);

    struct Case {
        const char* name;
        // Called only when its case is run, so several cases can write the same file name one
        // after the other.
        std::function<std::string()> make;  // returns the path
        const char* expected;               // the part of the line that says why
    };
    const Case cases[] = {
        {"another program's SQLite database",
         [&] {
             const std::string p = temp_ / "other.db";
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             // SQLite leaves application_id at 0 unless a program sets it, and the one table is
             // the one schema object the message counts.
             sqlite3_exec(db, "CREATE TABLE notes(x)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
             return p;
         },
         "not an orvane-host history (application_id 0x00000000, 1 schema objects)"},
        {"a history cut short",
         [&] {
             const std::string p = temp_ / "cut.db";
             std::filesystem::copy_file(good_db, p);
             std::filesystem::resize_file(p, full_size / 2);
             return p;
         },
         "database disk image is malformed"},
        {"a history cut inside its header",
         [&] {
             const std::string p = temp_ / "head.db";
             std::filesystem::copy_file(good_db, p);
             // An SQLite header takes 100 bytes, so 40 leave the start that marks the format but
             // not a whole header.
             std::filesystem::resize_file(p, 40);
             return p;
         },
         "head.db: database disk image is malformed"},
        {"an empty file",
         [&] {
             orvane_test::WriteText(temp_ / "empty", "");
             return temp_ / "empty";
         },
         "empty file; neither an orvane-host history nor its CSV listing"},
        {"a missing file", [&] { return temp_ / "gone.db"; }, "gone.db: No such file or directory"},
        {"a folder", [&] { return temp_.path().string(); }, "is a folder, not a file"},
        {"a FIFO",
         [&] {
             // Opening a FIFO for reading normally waits for a writer, and here there is none. The
             // kind of file has to be checked first or the test would hang.
             mkfifo((temp_ / "fifo").c_str(), 0600);
             return temp_ / "fifo";
         },
         "not a regular file"},
        {"a binary file",
         [&] {
             // The length is given because the text holds zero bytes, and a plain literal would
             // end at the first of them.
             orvane_test::WriteText(temp_ / "x.bin", std::string("PK\3\4\0\0\x14\0,\"\n", 11));
             return temp_ / "x.bin";
         },
         "x.bin: line 1: a zero byte; this is no CSV text"},
        {"blank lines only",
         [&] {
             orvane_test::WriteText(temp_ / "b.csv", "\n\n");
             return temp_ / "b.csv";
         },
         "line 1: no header"},
        {"an unknown column",
         [&] {
             orvane_test::WriteText(temp_ / "u.csv", "time,data_id,r54\n");
             return temp_ / "u.csv";
         },
         "u.csv: line 1, column 3: unknown column \"r54\""},
        {"a column twice",
         [&] {
             orvane_test::WriteText(temp_ / "t.csv", "time,r1,data_id,r1\n");
             return temp_ / "t.csv";
         },
         "line 1, column 4: column \"r1\" again (first in column 2)"},
        {"no time column",
         [&] {
             orvane_test::WriteText(temp_ / "n.csv", "data_id,r1\n258,1\n");
             return temp_ / "n.csv";
         },
         "line 1: no \"time\" column"},
        {"a register that is not a number",
         [&] {
             // The listing starts with id, time, data_id and stamp, so r0 is column 5 and r7 is
             // column 12.
             orvane_test::WriteText(temp_ / "c.csv", cell("r7", "12a"));
             return temp_ / "c.csv";
         },
         "c.csv: line 2, column 12 (r7): \"12a\" is not a register value 0..65535"},
        {"a register past 16 bits",
         [&] {
             // One more than the largest 16-bit value; it has to be refused, not wrapped round to
             // 0.
             orvane_test::WriteText(temp_ / "c.csv", cell("r53", "65536"));
             return temp_ / "c.csv";
         },
         "(r53): \"65536\" is not a register value 0..65535"},
        {"an input that is not 0 or 1",
         [&] {
             orvane_test::WriteText(temp_ / "c.csv", cell("di98", "2"));
             return temp_ / "c.csv";
         },
         "(di98): \"2\" is not an input state 0 or 1"},
        {"a time of another form",
         [&] {
             orvane_test::WriteText(temp_ / "c.csv", cell("time", "18.12.2026 12:00"));
             return temp_ / "c.csv";
         },
         "line 2, column 2 (time): \"18.12.2026 12:00\" is not a time like 2026-12-18T12:00:00"},
        {"a data id that is negative",
         [&] {
             orvane_test::WriteText(temp_ / "c.csv", cell("data_id", "-1"));
             return temp_ / "c.csv";
         },
         "(data_id): \"-1\" is not a data id 0..4294967295"},
        {"a row short of cells",
         [&] {
             orvane_test::WriteText(temp_ / "s.csv",
                                    "time,data_id,r1\n2026-12-18T12:00:00,258,1\n2026-12-18T12:00:01,258\n");
             return temp_ / "s.csv";
         },
         "line 3: 2 cells, but the header has 3 columns"},
        // libcsv passes over empty lines without a row; the line a row is
        // on is the one its first cell begins on.
        {"a bad cell after empty lines",
         [&] {
             orvane_test::WriteText(temp_ / "e.csv",
                                    "time,data_id,r1\n2026-12-18T12:00:00,258,1\n\n\n\n2026-12-18T12:00:01,258,1a\n");
             return temp_ / "e.csv";
         },
         "e.csv: line 6, column 3 (r1): \"1a\" is not a register value 0..65535"},
        {"a row short of cells after empty lines",
         [&] {
             orvane_test::WriteText(temp_ / "e.csv", "time,data_id,r1\n\n\n2026-12-18T12:00:01,258\n");
             return temp_ / "e.csv";
         },
         "e.csv: line 4: 2 cells, but the header has 3 columns"},
        {"a bad cell after CRLF lines, empty and blank",
         [&] {
             orvane_test::WriteText(temp_ / "e.csv", "time,data_id,r1\r\n\r\n \t \r\n2026-12-18T12:00:00,258,x\r\n");
             return temp_ / "e.csv";
         },
         "e.csv: line 4, column 3 (r1): \"x\" is not a register value 0..65535"},
        {"a bad cell after a quoted line break",
         [&] {
             orvane_test::WriteText(temp_ / "e.csv",
                                    "time,data_id,alarms_on,r1\n2026-12-18T12:00:00,258,\"a\r\nb\",1\n\n"
                                    "2026-12-18T12:00:01,258,,x\n");
             return temp_ / "e.csv";
         },
         "e.csv: line 5, column 4 (r1): \"x\" is not a register value 0..65535"},
        {"a quoted row that begins after empty lines",
         [&] {
             orvane_test::WriteText(temp_ / "e.csv", "time,data_id,r1\n\n\"2026-12-18T12:00:00\n\",258,1\n");
             return temp_ / "e.csv";
         },
         "e.csv: line 3, column 1 (time): \"2026-12-18T12:00:00\\n\" is not a time like 2026-12-18T12:00:00"},
        // What the file holds is quoted with its control characters
        // spelled out, so the message stays one line.
        {"a cell holding a line break",
         [&] {
             orvane_test::WriteText(temp_ / "e.csv", "time,data_id,r1\n2026-12-18T12:00:00,258,\"1\n2\"\n");
             return temp_ / "e.csv";
         },
         "e.csv: line 2, column 3 (r1): \"1\\n2\" is not a register value 0..65535"},
        {"a column name holding control characters",
         [&] {
             // Control characters in a header are spelled out as well: the tab as \t and the byte
             // without a short form as \x1c.
             orvane_test::WriteText(temp_ / "e.csv", "time,data_id,\"r\x1c\t1\"\n");
             return temp_ / "e.csv";
         },
         "e.csv: line 1, column 3: unknown column \"r\\x1c\\t1\""},
        {"a quoted cell never closed",
         [&] {
             // The open quote takes in the rest of the file, so the line reported is the one where
             // the quote stands, not the last one.
             orvane_test::WriteText(temp_ / "q.csv", "time,data_id,r1\n\"2026-12-18T12:00:00,258,1\n");
             return temp_ / "q.csv";
         },
         "line 2: a quoted cell is never closed"},
        {"a line without end",
         [&] {
             // One character over the limit and no line end, so the reader has to give up on
             // length alone.
             orvane_test::WriteText(temp_ / "l.csv", "time,data_id,r1\n" + std::string(history::kMaxCsvLine + 1, '1'));
             return temp_ / "l.csv";
         },
         "line 2: longer than 64 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made outside the try block, so that only errors from the reader are taken for the
        // expected ones.
        const std::string path = c.make();
        try {
            Recording rec(path);
            // Some files fail as soon as they are opened and others only when their rows are read.
            // Surveying everything reaches both kinds.
            rec.Look({});
            ADD_FAILURE() << "no error";
        } catch (const history::Error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.expected), std::string::npos) << what;
            // Where char is signed, bytes above 0x7F are negative; the test for 0 or more keeps
            // them from being taken for control characters.
            EXPECT_TRUE(std::none_of(what.begin(), what.end(), [](char ch) { return ch >= 0 && ch < 0x20; })) << what;
        }
    }
}

}  // namespace
