// `orvane-host history FILE` on small files whose every row is known: the
// text lines, JSON lines, CSV cells and alarm changes a person or a script
// reads back, and the options that choose them.
#include <gtest/gtest.h>
#include <json/json.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>

#include <sqlite3.h>
#include <sys/stat.h>

#include "temp_dir.h"
#include "history/history_store.h"
#include "history/listing.h"
#include "record/iso_time.h"
#include "record/kelvra_record.h"

namespace fs = std::filesystem;
using history::ListOptions;
using Bytes = std::vector<unsigned char>;

namespace {

// A record as the plug-in lays it out: register a holds base + a.
Bytes Record(std::uint32_t data_id, unsigned base, std::initializer_list<int> inputs_on, kelvra::Stamp stamp = {})
{
    // A record built without `stamp` carries an empty one, which the text listing shows as "-" and
    // the CSV and JSON listings as an empty string.
    return kelvra::MakeRecord(data_id, base, inputs_on, stamp);
}

// One row to save. `time` is borrowed, not copied, so a row built from a std::string's c_str() is
// good only while that string lives.
struct Row {
    std::uint32_t data_id;
    const char* time;
    Bytes bytes;
};

// Records A and B of data id 258 and one short row.
const std::vector<Row>& Basic()
{
    // Static, because the case tables keep references to these rows. Row ids follow the order of
    // saving from 1, so the first entry is listed as #1. The last entry is one byte short of the
    // 150 a record needs.
    static const std::vector<Row> rows = {
        {258, "2026-12-18T12:00:00", Record(258, 0, {60}, {2026, 12, 18, 11, 59, 58})},
        {258, "2026-12-18T12:00:03", Record(258, 1000, {62, 89})},
        {258, "2026-12-18T12:00:04", Bytes(149, 0x11)},
    };
    return rows;
}

// Data ids 258 and 259 through a run where input 60 goes on, off and on.
const std::vector<Row>& AlarmRun()
{
    // Row 5, with 149 zero bytes, sits between two whole records on purpose. Input 62 is on in row
    // 4 and off in row 6, so its "off" must be dated 12:00:05; a listing that took the short row
    // for a record with no input on would date it 12:00:04.
    static const std::vector<Row> rows = {
        {258, "2026-12-18T12:00:00", Record(258, 0, {60, 62})},
        {259, "2026-12-18T12:00:01", Record(259, 0, {})},
        {258, "2026-12-18T12:00:02", Record(258, 5, {60, 62})},
        {258, "2026-12-18T12:00:03", Record(258, 0, {62})},
        {258, "2026-12-18T12:00:04", Bytes(149, 0)},
        {258, "2026-12-18T12:00:05", Record(258, 0, {60})},
        {259, "2026-12-18T12:00:06", Record(259, 0, {89})},
    };
    return rows;
}

// Each test gets its own temporary folder. File writes rows into h.db there through the real
// store, and List runs the listing in this process with its two streams captured, so status,
// output and errors can be compared exactly.
class HistoryListing : public ::testing::Test {
protected:
    // Saves `rows` in order and closes the store on return, so the caller is left with a finished
    // file and no writer. An h.db that is already there is added to, not replaced: a test calling
    // this again must remove the old file first, or rows and ids carry on from it.
    std::string File(const std::vector<Row>& rows)
    {
        std::string path = (dir_ / "h.db").string();
        history::Store store = history::Store::Open(path);
        // The time is passed in rather than taken from the clock, which lets the expected texts
        // name it to the second.
        for (const Row& r : rows) store.Save(r.data_id, r.bytes.data(), r.bytes.size(), r.time);
        return path;
    }

    // Output and errors are kept apart because a listing may print rows on one and a remark about
    // them on the other.
    struct Result {
        int status;
        std::string out, err;
    };
    Result List(ListOptions o)
    {
        std::ostringstream out, err;
        int status = history::ListHistory(o, out, err);
        return {status, out.str(), err.str()};
    }

    // Must stay declared before dir_: members are initialised in order of declaration, and dir_
    // takes its value from temp_.path().
    orvane_test::TempDir temp_;
    fs::path dir_ = temp_.path();
};

// Options for listing a whole file; data id, time range and look-back keep their defaults until a
// test sets them.
ListOptions Opts(const std::string& path, ListOptions::Format f = ListOptions::Text, bool alarms = false)
{
    ListOptions o;
    o.path = path;
    o.format = f;
    o.alarms = alarms;
    return o;
}

// Compares the complete output, so a changed separator, order or line ending shows up as well as a
// wrong value.
TEST_F(HistoryListing, TextAndAlarmChanges)
{
    struct Case {
        const char* name;
        // Bound to the static vectors of Basic() and AlarmRun(), which outlive the table.
        const std::vector<Row>& rows;
        std::function<void(ListOptions&)> tweak;
        std::string expected;
    };
    // The number after "#" is the row's id in the file, not its place in the listing: with only
    // data id 259 chosen, the single line printed is still #2.
    const Case cases[] = {
        {"records", Basic(), [](ListOptions&) {},
         "#1 2026-12-18T12:00:00 data id 258 stamp 2026-12-18T11:59:58"
         " | 0..19: 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19"
         " | 20..29: 20 21 22 23 24 25 26 27 28 29 | 47..53: 47 48 49 50 51 52 53"
         " | alarms on: 高温报警 (high temperature alarm)\n"
         "#2 2026-12-18T12:00:03 data id 258 stamp -"
         " | 0..19: 1000 1001 1002 1003 1004 1005 1006 1007 1008 1009 1010 1011 1012 1013 1014 1015 1016 1017 1018 1019"
         " | 20..29: 1020 1021 1022 1023 1024 1025 1026 1027 1028 1029 | 47..53: 1047 1048 1049 1050 1051 1052 1053"
         " | alarms on: 高湿报警 (high humidity alarm), 烟感告警 (smoke detector alarm)\n"
         "#3 2026-12-18T12:00:04 data id 258: stored record is 149 bytes, not 150\n"},
        {"records of one data id in a time range", AlarmRun(),
         [](ListOptions& o) {
             // Data id 259 has rows 2 and 7. Row 7 is from 12:00:06, a second past the limit, so
             // row 2 alone remains.
             o.data_id = 259;
             o.to = "2026-12-18T12:00:05";
         },
         "#2 2026-12-18T12:00:01 data id 259 stamp -"
         " | 0..19: 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19"
         " | 20..29: 20 21 22 23 24 25 26 27 28 29 | 47..53: 47 48 49 50 51 52 53 | no alarm on\n"},
        {"alarm changes", AlarmRun(), [](ListOptions& o) { o.alarms = true; },
         "2026-12-18T12:00:00 data id 258: 高温报警 (high temperature alarm) on at start\n"
         "2026-12-18T12:00:00 data id 258: 高湿报警 (high humidity alarm) on at start\n"
         "2026-12-18T12:00:01 data id 259: no alarm on at start\n"
         "2026-12-18T12:00:03 data id 258: 高温报警 (high temperature alarm) off\n"
         "2026-12-18T12:00:04 data id 258: record #5 is 149 bytes, not 150; skipped\n"
         "2026-12-18T12:00:05 data id 258: 高温报警 (high temperature alarm) on\n"
         "2026-12-18T12:00:05 data id 258: 高湿报警 (high humidity alarm) off\n"
         "2026-12-18T12:00:06 data id 259: 烟感告警 (smoke detector alarm) on\n"},
        {"alarm changes from a later start", AlarmRun(),
         [](ListOptions& o) {
             // The first whole record inside the window is the starting state, whatever came
             // before it. Here that is row 4 with input 62 on, so the "off" of input 60 at that
             // moment is not reported as a change. Row 6 is then compared with row 4, across the
             // skipped row 5.
             o.alarms = true;
             o.data_id = 258;
             o.from = "2026-12-18T12:00:03";
         },
         "2026-12-18T12:00:03 data id 258: 高湿报警 (high humidity alarm) on at start\n"
         "2026-12-18T12:00:04 data id 258: record #5 is 149 bytes, not 150; skipped\n"
         "2026-12-18T12:00:05 data id 258: 高温报警 (high temperature alarm) on\n"
         "2026-12-18T12:00:05 data id 258: 高湿报警 (high humidity alarm) off\n"},
        {"alarm changes as CSV", AlarmRun(),
         [](ListOptions& o) {
             // The starting state is kept per data id: row 7 is the first record of 259 in this
             // window, so its input 89 reads "on at start", where the listing of the whole run
             // says "on". Inputs 62 and 89 share the key OrvaneKelvra_2, so only the input column
             // tells them apart.
             o.alarms = true;
             o.format = ListOptions::Csv;
             o.from = "2026-12-18T12:00:03";
         },
         "id,time,data_id,input,key,name,gloss,change\n"
         "4,2026-12-18T12:00:03,258,62,OrvaneKelvra_2,\"高湿报警\",\"high humidity alarm\",on at start\n"
         "5,2026-12-18T12:00:04,258,,,,,\"record is 149 bytes, not 150; skipped\"\n"
         "6,2026-12-18T12:00:05,258,60,OrvaneKelvra_1,\"高温报警\",\"high temperature alarm\",on\n"
         "6,2026-12-18T12:00:05,258,62,OrvaneKelvra_2,\"高湿报警\",\"high humidity alarm\",off\n"
         "7,2026-12-18T12:00:06,259,89,OrvaneKelvra_2,\"烟感告警\",\"smoke detector alarm\",on at start\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, File would append to the previous case's rows and the expected ids would
        // no longer match.
        fs::remove_all(dir_ / "h.db");
        ListOptions o = Opts(File(c.rows));
        // Runs after Opts, so a case only states what differs from a plain text listing of the
        // file.
        c.tweak(o);
        Result r = List(o);
        // A record of the wrong length is reported within the listing itself; it neither fails the
        // run nor writes to the error stream.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.expected);
    }
}

// Splits at newlines and drops them. Empty text gives no lines, and a last line without a newline
// still counts as one.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Cells as a spreadsheet reads them: quoted cells may hold commas and
// doubled quotes.
std::vector<std::string> CsvCells(const std::string& line)
{
    // Starts with one empty cell, because a line has one more cell than it has separators.
    // `1,,"a,b"` gives the three cells 1, an empty one and a,b; a comma at the end leaves an empty
    // last cell.
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Has to be tested before the plain quote below, which would otherwise end the quoted part
        // at the first of the two. `"a""b"` becomes a"b, and the extra step of `i` keeps the
        // second quote from being read again.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            cells.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    // A quote left open would swallow the commas after it, so it is reported here with the line
    // itself, not just as a wrong cell count later.
    EXPECT_FALSE(quoted) << line;
    return cells;
}

TEST_F(HistoryListing, CsvHasOneCellPerColumn)
{
    Result r = List(Opts(File(Basic()), ListOptions::Csv));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    // The header and three rows: the short record gets a line too.
    ASSERT_EQ(lines.size(), 4u);
    std::vector<std::string> header = CsvCells(lines[0]);
    // id, time, data_id and stamp come first, alarms_on and problem last. Between them stand
    // registers 0..29 and 47..53 and inputs 34..98, which makes 4 + 37 + 65 + 2 = 108 columns.
    constexpr std::size_t kColumns = 4 + kelvra::kRecordRegisterCount + kelvra::kInputCount + 2;
    // An ASSERT, since the loop below indexes the header up to kColumns.
    ASSERT_EQ(header.size(), kColumns);
    const std::vector<std::string> first(header.begin(), header.begin() + 6);
    EXPECT_EQ(first, (std::vector<std::string>{"id", "time", "data_id", "stamp", "r0", "r1"}));
    EXPECT_NE(lines[0].find(",r19,r20,"), std::string::npos);
    // Registers 30..46 are not part of a record, so r47 follows r29 directly.
    EXPECT_NE(lines[0].find(",r29,r47,"), std::string::npos);
    EXPECT_NE(lines[0].find(",r53,di34,di35,"), std::string::npos);
    EXPECT_NE(lines[0].find(",di98,alarms_on,problem"), std::string::npos);

    std::vector<std::map<std::string, std::string>> rows;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> cells = CsvCells(lines[i]);
        ASSERT_EQ(cells.size(), kColumns) << lines[i];
        std::map<std::string, std::string> row;
        // Cells are looked up by column name from here on, so a value under the wrong heading
        // fails even when the count is right.
        for (std::size_t k = 0; k < kColumns; ++k) row[header[k]] = cells[k];
        rows.push_back(row);
    }
    EXPECT_EQ(rows[0]["id"], "1");
    EXPECT_EQ(rows[0]["time"], "2026-12-18T12:00:00");
    EXPECT_EQ(rows[0]["data_id"], "258");
    EXPECT_EQ(rows[0]["stamp"], "2026-12-18T11:59:58");
    // Base 0 plus address 26. The second row has base 1000, hence 1000 for its r0.
    EXPECT_EQ(rows[0]["r26"], "26");
    EXPECT_EQ(rows[0]["r53"], "53");
    EXPECT_EQ(rows[0]["di60"], "1");
    EXPECT_EQ(rows[0]["di62"], "0");
    EXPECT_EQ(rows[0]["problem"], "");
    EXPECT_EQ(rows[1]["r0"], "1000");
    EXPECT_EQ(rows[1]["stamp"], "");
    // A short record leaves its register cells empty but keeps them, which is how the row still
    // has every column.
    EXPECT_EQ(rows[2]["r0"], "");
    EXPECT_EQ(rows[2]["problem"], "stored record is 149 bytes, not 150");
    // The names stay one quoted cell each record, whatever they hold.
    auto ends_with = [](const std::string& line, const std::string& end) {
        // The length is checked first because the subtraction is unsigned: for a line shorter than
        // `end` it would wrap round, and compare would throw for a position past the end.
        return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
    };
    // The comma at the end is followed by the empty problem cell.
    EXPECT_TRUE(ends_with(lines[1], ",\"高温报警 (high temperature alarm)\",")) << lines[1];
    // Several alarms are joined with "; " here, while the text listing uses ", ".
    EXPECT_TRUE(ends_with(lines[2], ",\"高湿报警 (high humidity alarm); 烟感告警 (smoke detector alarm)\","))
        << lines[2];
    EXPECT_NE(lines[3].find(",,\"stored record is 149 bytes, not 150\""), std::string::npos) << lines[3];
}

TEST_F(HistoryListing, JsonLinesParse)
{
    Result r = List(Opts(File(Basic()), ListOptions::Json));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    // One object for each row and no header line, the short record included.
    ASSERT_EQ(lines.size(), 3u);
    std::vector<Json::Value> v(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string errors;
        // Each line is parsed on its own, as a script reading line by line would do it.
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v[i], &errors)) << errors;
    }
    EXPECT_EQ(v[0]["id"].asInt64(), 1);
    EXPECT_EQ(v[0]["time"].asString(), "2026-12-18T12:00:00");
    EXPECT_EQ(v[0]["data_id"].asUInt(), 258u);
    EXPECT_EQ(v[0]["stamp"].asString(), "2026-12-18T11:59:58");
    // Registers and inputs are objects keyed by address, not arrays: "26" is register 26 itself,
    // with no offset to work out across the gap before 47.
    EXPECT_EQ(v[0]["registers"].size(), static_cast<unsigned>(kelvra::kRecordRegisterCount));
    EXPECT_EQ(v[0]["registers"]["26"].asInt(), 26);
    EXPECT_EQ(v[0]["inputs"].size(), static_cast<unsigned>(kelvra::kInputCount));
    EXPECT_EQ(v[0]["inputs"]["60"].asInt(), 1);
    ASSERT_EQ(v[0]["alarms_on"].size(), 1u);
    EXPECT_EQ(v[0]["alarms_on"][0]["input"].asInt(), 60);
    EXPECT_EQ(v[0]["alarms_on"][0]["key"].asString(), "OrvaneKelvra_1");
    EXPECT_EQ(v[0]["alarms_on"][0]["name"].asString(), "高温报警");
    EXPECT_EQ(v[0]["alarms_on"][0]["gloss"].asString(), "high temperature alarm");
    EXPECT_NE(lines[0].find("\"高温报警\""), std::string::npos) << "names as UTF-8, not \\u escapes";
    EXPECT_EQ(v[1]["alarms_on"].size(), 2u);
    EXPECT_EQ(v[1]["stamp"].asString(), "");
    EXPECT_EQ(v[2]["problem"].asString(), "stored record is 149 bytes, not 150");
    // A short record has the members replaced by a problem, so a reader can test for their absence
    // instead of meeting zeros.
    EXPECT_FALSE(v[2].isMember("registers"));
}

TEST_F(HistoryListing, UnreadableFileIsOneLine)
{
    const std::string missing = (dir_ / "missing.db").string();
    const std::string noise = (dir_ / "noise.db").string();
    // The temporary stream is closed at the end of this statement, so all 4096 bytes are on disk
    // before the listing opens the file.
    std::ofstream(noise) << std::string(4096, 'x');
    const std::string folder = (dir_ / "folder.db").string();
    fs::create_directory(folder);
    // Opening a FIFO for reading would wait for a writer that never comes.
    const std::string fifo = (dir_ / "fifo.db").string();
    // Checked with an ASSERT because the case below expects a FIFO at this path; a failure to make
    // one should stop the test here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path, err;
    };
    const Case cases[] = {
        {missing, "orvane-host: history " + missing + ": no such file\n"},
        {noise, "orvane-host: history " + noise + ": file is not a database\n"},
        {folder, "orvane-host: history " + folder + ": a folder, not a history file\n"},
        {fifo, "orvane-host: history " + fifo + ": not a regular file\n"},
    };
    for (const Case& c : cases) {
        // The record listing and the alarm listing must refuse the file with the same words and
        // print nothing before doing so.
        for (bool alarms : {false, true}) {
            Result r = List(Opts(c.path, ListOptions::Text, alarms));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, "");
        }
    }
    // SQLite creates a missing database when it is opened in the ordinary way, so a mistyped name
    // could otherwise leave an empty file behind.
    EXPECT_FALSE(fs::exists(missing)) << "listing created the file";
}

// Counts newlines, so unlike Lines it leaves out a last line that is not terminated.
std::size_t LineCount(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A row edited by hand into what Save never writes is not listed as some
// other value (-1 as 4294967295, 'abc' as 0, a text as a record's bytes):
// it is listed as unreadable in every format, the rows around it as they
// are, and the listing ends with their count and exit 1, as the replay
// refuses the same file.
TEST_F(HistoryListing, RowsNotAsSavedAreListedAsUnreadableAndCounted)
{
    struct Case {
        const char* name;
        const char* sql;
        const char* says;  // after "#2 unreadable: "
    };
    // Each statement alters row 2 alone, leaving rows 1 and 3 to show that the listing carries on
    // around it. 2^64 does not fit SQLite's 64-bit integers, yet the message must give it digit
    // for digit; the time of ten million characters must be cut to its beginning, with the full
    // length stated.
    const Case cases[] = {
        {"a negative data id", "UPDATE records SET data_id = -1 WHERE id = 2", "data id -1 is not one of 0..4294967295"},
        {"a data id of text", "UPDATE records SET data_id = 'abc' WHERE id = 2",
         "data id \"abc\" is not one of 0..4294967295"},
        {"a data id of 2^64, as written", "UPDATE records SET data_id = 18446744073709551616 WHERE id = 2",
         "data id 18446744073709551616 is not one of 0..4294967295"},
        {"a record as TEXT", "UPDATE records SET record = CAST(record AS TEXT) WHERE id = 2",
         "record is TEXT, not the BLOB of bytes orvane-host saves"},
        {"a time of 10 MB, quoted by its start", "UPDATE records SET time = printf('%.*c', 10000000, 'x') WHERE id = 2",
         "time \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx... (10000000 bytes)\" is "
         "not a time like 2026-12-18T12:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an unaltered file; the edit made for the case before must not be
        // counted again.
        fs::remove(dir_ / "h.db");
        const std::string path = File(Basic());
        sqlite3* db = nullptr;
        // The edit goes through SQLite directly, past the store, whose Save would not write such
        // values.
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // Not an ASSERT, so a failed statement still reaches the close below; the message is read
        // while the connection is open, as it belongs to it.
        EXPECT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
        // The count goes to the error stream, so the listing on the output stream keeps its format
        // for scripts.
        const std::string counted = "orvane-host: history " + path +
                                    ": 1 row is not as orvane-host saves them (listed as unreadable); a replay "
                                    "refuses the file\n";
        const std::string problem = std::string("unreadable: ") + c.says;

        Result text = List(Opts(path));
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(text.err, counted);
        EXPECT_EQ(LineCount(text.out), 3u) << text.out;
        // Matching from the newline before #2 to the start of #3 shows that the row takes exactly
        // one line, holds nothing besides its problem and keeps its place.
        EXPECT_NE(text.out.find("\n#2 " + problem + "\n#3 "), std::string::npos) << text.out;
        // Found at position 0, meaning the output begins with row 1 as usual.
        EXPECT_EQ(text.out.find("#1 2026-12-18T12:00:00 data id 258 stamp"), 0u) << text.out;

        Result json = List(Opts(path, ListOptions::Json));
        EXPECT_EQ(json.status, 1);
        Json::Value second;
        std::istringstream lines(json.out);
        std::string line;
        // Reads row 1 only to get past it; the next call overwrites it with row 2, the one that is
        // parsed.
        std::getline(lines, line);
        std::getline(lines, line);
        ASSERT_TRUE(Json::Reader().parse(line, second)) << json.out;
        EXPECT_EQ(second["id"].asInt(), 2);
        EXPECT_EQ(second["problem"].asString(), problem);
        // Left out in all the cases, also where only the time or the record was altered and the
        // data id is still good.
        EXPECT_FALSE(second.isMember("data_id"));

        // Every CSV row has as many cells as the header, the alarm listing's too.
        for (bool alarms : {false, true}) {
            Result csv = List(Opts(path, ListOptions::Csv, alarms));
            EXPECT_EQ(csv.status, 1);
            EXPECT_EQ(csv.err, counted);
            std::istringstream rows(csv.out);
            std::string header, row;
            std::getline(rows, header);
            const auto cells = [](const std::string& l) {
                // Counts the commas outside quotes, plus one. A doubled quote flips `quoted` twice
                // and so changes nothing: `2,,"a, b"` counts as 3.
                std::size_t n = 1;
                bool quoted = false;
                for (char ch : l) {
                    if (ch == '"') quoted = !quoted;
                    n += !quoted && ch == ',';
                }
                return n;
            };
            while (std::getline(rows, row)) EXPECT_EQ(cells(row), cells(header)) << row;
            // The id is followed by an empty time in both layouts, also when the row's time itself
            // was readable.
            EXPECT_NE(csv.out.find("\n2,,"), std::string::npos) << csv.out;
        }
    }
}

// Names of everything directly in `dir`, folders included, without going into them. As a set it
// compares equal whatever order the directory is read in.
std::set<std::string> FileNames(const fs::path& dir)
{
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A listing is read-only in every case a desk meets: it creates no file
// beside the history, and it sees every row a host has committed, even one
// still in the host's log.
TEST_F(HistoryListing, ReadsWithoutLeavingFiles)
{
    const std::vector<Row>& rows = AlarmRun();
    // SQLite keeps a write-ahead log (-wal) and its shared index (-shm) beside the file while a
    // connection is open in that mode, and removes both when the last one closes properly.
    const std::set<std::string> alone = {"h.db"}, live = {"h.db", "h.db-shm", "h.db-wal"};
    auto save = [](history::Store& store, const std::vector<Row>& some) {
        for (const Row& r : some) store.Save(r.data_id, r.bytes.data(), r.bytes.size(), r.time);
    };
    // Lists the file in each format and expects a line for every saved row, plus the header for
    // CSV: 7 rows give 7, 7 and 8 lines. The alarm listing is checked by its status only, since
    // its length depends on the changes and not on the rows. A failed ASSERT leaves this lambda,
    // not the test.
    auto list_all = [&](const std::string& path, std::size_t saved) {
        for (ListOptions::Format f : {ListOptions::Text, ListOptions::Json, ListOptions::Csv}) {
            Result r = List(Opts(path, f));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(LineCount(r.out), saved + (f == ListOptions::Csv ? 1 : 0)) << r.out;
        }
        EXPECT_EQ(List(Opts(path, ListOptions::Text, true)).status, 0);
    };
    // Rows 1 to 3 and rows 4 to 7, saved on either side of a listing.
    const std::vector<Row> first(rows.begin(), rows.begin() + 3), rest(rows.begin() + 3, rows.end());

    {
        SCOPED_TRACE("after a run");
        const std::string path = File(rows);
        // Confirms the starting point: a file that still had its log here would make the check
        // after the listing meaningless.
        ASSERT_EQ(FileNames(dir_), alone);
        list_all(path, rows.size());
        EXPECT_EQ(FileNames(dir_), alone);
    }
    {
        SCOPED_TRACE("while a host writes");
        fs::remove_all(dir_ / "h.db");
        const std::string path = (dir_ / "h.db").string();
        {
            // Lives to the end of the inner block, so the listings in between run against a file
            // that a writer holds open.
            history::Store host = history::Store::Open(path);
            save(host, first);
            // Shows that the host really has its log open; otherwise the listings below would only
            // repeat the case of a closed file.
            ASSERT_EQ(FileNames(dir_), live);
            list_all(path, first.size());
            save(host, rest);
            // Expects all 7 rows: those committed after the first listing must appear without the
            // host having closed.
            list_all(path, rows.size());
            EXPECT_EQ(FileNames(dir_), live);
        }
        // The listing held nothing open, so the host's close could fold its
        // log back and remove it.
        EXPECT_EQ(FileNames(dir_), alone);
    }
    {
        SCOPED_TRACE("after a host was killed");
        fs::remove_all(dir_ / "h.db");
        // The files are copied away while the store is open, because closing it would fold the log
        // into h.db and leave no trace of a kill to test.
        const fs::path killed = dir_ / "killed";
        fs::create_directory(killed);
        {
            history::Store host = history::Store::Open((dir_ / "h.db").string());
            save(host, rows);
            // What a SIGKILL leaves: the file, the log holding every row
            // committed since the start, and the log's index.
            for (const char* name : {"h.db", "h.db-wal", "h.db-shm"}) fs::copy_file(dir_ / name, killed / name);
        }
        list_all((killed / "h.db").string(), rows.size());
        // The log and its index must still be there afterwards: reading another host's leftovers
        // is not a reason to tidy them up.
        EXPECT_EQ(FileNames(killed), live);
        // The next part uses the same folder name; an index left in it would defeat that part, and
        // copying onto the existing files would fail.
        fs::remove_all(killed);
    }
    {
        SCOPED_TRACE("after a host was killed, the log's index gone");
        fs::remove_all(dir_ / "h.db");
        const fs::path killed = dir_ / "killed";
        // An empty folder that stands in for the system's temporary one, so that anything the
        // listing forgets there can be seen.
        const fs::path tmp = dir_ / "tmp";
        fs::create_directory(killed);
        fs::create_directory(tmp);
        {
            history::Store host = history::Store::Open((dir_ / "h.db").string());
            save(host, rows);
            // A killed host's file and log, copied without the index (or
            // the index removed since, as a tidy-up of "temporary" files does).
            for (const char* name : {"h.db", "h.db-wal"}) fs::copy_file(dir_ / name, killed / name);
        }
        const char* was = std::getenv("TMPDIR");
        // Copied before setenv, which may invalidate the text that getenv points to. Afterwards
        // `was` is only compared with null, to tell a variable that was unset from one that was
        // empty.
        const std::string kept = was != nullptr ? was : "";
        // Changes the environment of the whole test process, so it is put back straight after the
        // listings; a failed ASSERT inside list_all returns here and does not skip that.
        setenv("TMPDIR", tmp.c_str(), 1);
        list_all((killed / "h.db").string(), rows.size());
        if (was != nullptr)
            setenv("TMPDIR", kept.c_str(), 1);
        else
            unsetenv("TMPDIR");
        // The index was missing before and must be missing after: the listing may not create one
        // beside the file in order to read the log.
        EXPECT_EQ(FileNames(killed), (std::set<std::string>{"h.db", "h.db-wal"}));
        // Nor is anything left where the read took its copy.
        EXPECT_TRUE(FileNames(tmp).empty());
        fs::remove_all(killed);
        fs::remove_all(tmp);
    }
}

// A reading store kept open, as a server keeps one, sees a host that starts
// after it, and does not keep that host's log alive once the host is gone.
TEST_F(HistoryListing, ReadingStoreFollowsHostsThatComeAndGo)
{
    const std::vector<Row>& rows = AlarmRun();
    // Rows 1 and 2 only, one for each data id; the host runs below add the others.
    const std::string path = File({rows.begin(), rows.begin() + 2});
    // Opened before the first host and kept to the end, through both runs.
    history::Store reader = history::Store::OpenForReading(path);
    EXPECT_EQ(reader.Query({}).size(), 2u);
    // Run 0 saves entries 2 and 3, run 1 entries 4 and 5, so the reader must count 4 and then 6
    // rows. The seventh entry is never saved.
    for (std::size_t run = 0; run < 2; ++run) {
        SCOPED_TRACE("host run " + std::to_string(run + 1));
        {
            history::Store host = history::Store::Open(path);
            for (std::size_t i = 2 + 2 * run; i < 4 + 2 * run; ++i)
                host.Save(rows[i].data_id, rows[i].bytes.data(), rows[i].bytes.size(), rows[i].time);
            EXPECT_EQ(reader.Query({}).size(), 4 + 2 * run);
            // The hosts add rows of 258 only, so the newest row of 259 stays the one with id 2.
            EXPECT_EQ(reader.Newest(259).row->id, 2);
        }
        // The reader is still open at this point, yet the host's close has removed its log: the
        // reader must not hold a connection that would prevent it.
        EXPECT_EQ(FileNames(dir_), std::set<std::string>{"h.db"});
        EXPECT_EQ(reader.Query({}).size(), 4 + 2 * run);
    }
    // A store opened for reading refuses to write, and the refusal leaves no extra file either.
    EXPECT_THROW(reader.Save(258, rows[0].bytes.data(), rows[0].bytes.size()), history::Error);
    EXPECT_EQ(FileNames(dir_), std::set<std::string>{"h.db"});
}

// Looking back from now (--last, as /api/history has last=), and a window
// that holds nothing said as such, with status 0, apart from the listing.
TEST_F(HistoryListing, LastAndEmptyWindows)
{
    // The look-back is measured from the real clock, so the rows are placed relative to it. They
    // lie minutes or more from the edges of the windows below, and a slow run does not move one
    // across.
    const std::time_t now = std::time(nullptr);
    // These strings own the times that the rows below point to, and are compared with the listed
    // ones later, so they have to outlive both.
    const std::string two_hours_ago = kelvra::LocalIso(now - 7200), ten_minutes_ago = kelvra::LocalIso(now - 600),
                      just_now = kelvra::LocalIso(now - 5);
    const std::vector<Row> rows = {
        {258, two_hours_ago.c_str(), Record(258, 0, {})},
        {258, ten_minutes_ago.c_str(), Record(258, 10, {})},
        {259, just_now.c_str(), Record(259, 20, {})},
    };
    const std::string path = File(rows);
    struct Case {
        const char* name;
        // Zero stands for no look-back, which leaves the window to `from` and `to`.
        double last_seconds;
        const char* from;
        const char* to;
        std::optional<std::uint32_t> data_id;
        ListOptions::Format format;
        std::vector<std::string> times;  // of the rows listed
        std::string err;                 // "{}" for the file; "*" ends a text said up to there
    };
    // The last hour holds the rows 600 s and 5 s old but not the one 7200 s old, which takes the
    // last day. In the last minute there is a record of 259 but none of 258, so the message has to
    // name the data id. Its time bounds depend on the clock, hence the "*".
    const Case cases[] = {
        {"the last hour", 3600, "", "", std::nullopt, ListOptions::Text, {ten_minutes_ago, just_now}, ""},
        {"the last day", 86400, "", "", std::nullopt, ListOptions::Text, {two_hours_ago, ten_minutes_ago, just_now}, ""},
        {"the last hour of one unit", 3600, "", "", 258, ListOptions::Json, {ten_minutes_ago}, ""},
        {"a window before every record", 0, "2020-01-01", "2020-01-02", std::nullopt, ListOptions::Text, {},
         "orvane-host: history {}: no records between 2020-01-01 and 2020-01-02\n"},
        {"up to a time before every record", 0, "", "2020-01-01", std::nullopt, ListOptions::Csv, {},
         "orvane-host: history {}: no records up to 2020-01-01\n"},
        {"the last minute of a unit that was quiet", 60, "", "", 258, ListOptions::Json, {},
         "orvane-host: history {}: no records of data id 258 between *"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListOptions o = Opts(path, c.format);
        o.last_seconds = c.last_seconds;
        o.from = c.from;
        o.to = c.to;
        o.data_id = c.data_id;
        const Result r = List(o);
        EXPECT_EQ(0, r.status);
        std::vector<std::string> listed;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // The one CSV case lists no rows, so what it prints is the header, which has no time
            // to compare.
            if (c.format == ListOptions::Csv) continue;  // the header alone
            // In JSON the time begins right after the 8 characters of `"time":"`, in text right
            // after the first space, behind "#1". Either way it is 19 characters long, as in
            // 2026-12-18T12:00:00.
            listed.push_back(c.format == ListOptions::Json ? line.substr(line.find("\"time\":\"") + 8, 19)
                                                            : line.substr(line.find(' ') + 1, 19));
        }
        EXPECT_EQ(c.times, listed) << r.out;
        std::string err = c.err;
        // The path is known only at run time, so the table marks its place.
        if (const auto at = err.find("{}"); at != std::string::npos) err.replace(at, 2, path);
        if (!err.empty() && err.back() == '*')
            EXPECT_EQ(0u, r.err.rfind(err.substr(0, err.size() - 1), 0)) << r.err;
        else
            EXPECT_EQ(err, r.err);
    }
}

// Only parses command lines and reads no history, so it needs no fixture and h.db does not have to
// exist. The first table checks what ends up in ListOptions, the second which message a refused
// line gets.
TEST(HistoryListingOptions, CommandLine)
{
    struct Parsed {
        std::vector<std::string> args;  // after "orvane-host"
        ListOptions::Format format;
        std::optional<std::uint32_t> data_id;
        const char* from;
        const char* to;
        bool alarms;
    };
    struct Refused {
        std::vector<std::string> args;
        // Borrowed text: the messages put together at run time must be held in named strings for
        // as long as the table is used.
        const char* error;  // the usage error's message holds this
    };
    const char* kNotDataId = " is not a data id (a whole number from 0 to 4294967295)";
    const char* kNotTime = " is not a time like 2026-12-18 or 2026-12-18T12:00:00";
    auto bad_id = [&](const char* value) { return "--data-id: \"" + std::string(value) + '"' + kNotDataId; };
    auto bad_time = [&](const char* option, const char* value) {
        return std::string(option) + ": \"" + value + '"' + kNotTime;
    };
    // Messages outlive the table.
    const std::string empty_id = bad_id(""), spaced_id = bad_id(" 258"), hex_id = bad_id("0x102"),
                      big_id = bad_id("4294967296"), negative_id = bad_id("-1"), word_id = bad_id("x"),
                      empty_from = bad_time("--from", ""), empty_to = bad_time("--to", ""),
                      dotted = bad_time("--from", "18.12.2026"), no_day = bad_time("--to", "2026-02-29"),
                      no_hour = bad_time("--from", "2026-12-18T24:00:00"),
                      short_time = bad_time("--from", "2026-12-18T12:00");
    // "017" is decimal 17, not octal 15, and both ends of the 32-bit range are taken. 2028 is a
    // leap year, and second 60 is accepted for leap seconds. In the last entry `--to` is a bare
    // date that sorts before `--from` as plain text but is still valid, so the order check cannot
    // be a simple string comparison.
    const Parsed parsed[] = {
        {{"history", "h.db"}, ListOptions::Text, std::nullopt, "", "", false},
        {{"history", "h.db", "--json", "--data-id", "258"}, ListOptions::Json, 258, "", "", false},
        {{"history", "h.db", "--csv", "--from", "2026-12-18", "--to", "2026-12-18T12:00:00", "--alarms"},
         ListOptions::Csv,
         std::nullopt,
         "2026-12-18",
         "2026-12-18T12:00:00",
         true},
        {{"history", "h.db", "--data-id", "0"}, ListOptions::Text, 0, "", "", false},
        {{"history", "h.db", "--data-id", "4294967295"}, ListOptions::Text, 4294967295u, "", "", false},
        {{"history", "h.db", "--data-id", "017"}, ListOptions::Text, 17, "", "", false},
        {{"history", "h.db", "--from", "2028-02-29", "--to", "2028-02-29T23:59:60"},
         ListOptions::Text,
         std::nullopt,
         "2028-02-29",
         "2028-02-29T23:59:60",
         false},
        {{"history", "h.db", "--from", "2026-12-18T12:00:00", "--to", "2026-12-18"},
         ListOptions::Text,
         std::nullopt,
         "2026-12-18T12:00:00",
         "2026-12-18",
         false},
    };
    // The values lie just outside what the table above accepts: 4294967296 is one past the largest
    // data id, 2026 has no 29 February, hour 24 does not exist, and a time without seconds is
    // incomplete. -1 is joined to its option with "=", so that it is read as a value and not as an
    // option of its own.
    const Refused refused[] = {
        {{"history", "h.db", "--json", "--csv"}, "--json excludes --csv"},
        {{"history", "h.db", "--data-id", ""}, empty_id.c_str()},
        {{"history", "h.db", "--data-id", " 258"}, spaced_id.c_str()},
        {{"history", "h.db", "--data-id", "0x102"}, hex_id.c_str()},
        {{"history", "h.db", "--data-id", "4294967296"}, big_id.c_str()},
        {{"history", "h.db", "--data-id=-1"}, negative_id.c_str()},
        {{"history", "h.db", "--data-id", "x"}, word_id.c_str()},
        {{"history", "h.db", "--data-id", "258", "--data-id", "259"}, "--data-id"},
        {{"history", "h.db", "--from", ""}, empty_from.c_str()},
        {{"history", "h.db", "--to", ""}, empty_to.c_str()},
        {{"history", "h.db", "--from", "18.12.2026"}, dotted.c_str()},
        {{"history", "h.db", "--to", "2026-02-29"}, no_day.c_str()},
        {{"history", "h.db", "--from", "2026-12-18T24:00:00"}, no_hour.c_str()},
        {{"history", "h.db", "--from", "2026-12-18T12:00"}, short_time.c_str()},
        {{"history", "h.db", "--from", "2026-12-19", "--to", "2026-12-18"},
         "--from 2026-12-19 is later than --to 2026-12-18"},
        {{"history", "h.db", "--from", "2026-12-18T12:00:01", "--to", "2026-12-18T12:00:00"},
         "--from 2026-12-18T12:00:01 is later than --to 2026-12-18T12:00:00"},
        {{"history", ""}, "FILE: \"\" names no file"},
        {{"history"}, "FILE"},
        {{"history", "h.db", "--last", "abc"}, "--last: abc: not a duration; write e.g. 500ms, 2s, 5min or 1h"},
        {{"history", "h.db", "--last", "0s"}, "--last: 0 s outside 1..3153600000 s"},
        {{"history", "h.db", "--last", "1h", "--from", "2026-12-18"}, "excludes"},
    };
    // CLI11 takes the arguments last first.
    auto parse = [](const std::vector<std::string>& given, ListOptions& o) {
        // A new parser for each command line, so no option seen in one case carries over to the
        // next.
        CLI::App app("orvane-host");
        CLI::App* sub = app.add_subcommand("history", "list a history file");
        // Ties the options to `o`, which therefore has to live until the parse below is done.
        history::AddListingOptions(*sub, o);
        // {"history", "h.db", "--json"} becomes {"--json", "h.db", "history"}. It is a copy, as
        // the parser uses up the vector it is given while the case's own arguments are still
        // needed.
        std::vector<std::string> args(given.rbegin(), given.rend());
        app.parse(args);
    };
    auto trace = [](const std::vector<std::string>& args) {
        std::string joined;
        // The brackets make an empty argument or a leading space visible in a failure message.
        for (const std::string& a : args) joined += " [" + a + "]";
        return joined;
    };
    for (const Parsed& c : parsed) {
        SCOPED_TRACE(trace(c.args));
        // Starts from the defaults each time, so the entries with "", no data id and false also
        // check what an option left out amounts to.
        ListOptions o;
        ASSERT_NO_THROW(parse(c.args, o));
        EXPECT_EQ(o.path, "h.db");
        EXPECT_EQ(o.format, c.format);
        EXPECT_EQ(o.data_id, c.data_id);
        EXPECT_EQ(o.from, c.from);
        EXPECT_EQ(o.to, c.to);
        EXPECT_EQ(o.alarms, c.alarms);
    }
    for (const Refused& c : refused) {
        SCOPED_TRACE(trace(c.args));
        ListOptions o;
        try {
            parse(c.args, o);
            // Reached only when a line that should be refused was accepted.
            ADD_FAILURE() << "parsed";
        } catch (const CLI::ParseError& e) {
            // Looks for a part of the message, because the parser puts words of its own around it;
            // some entries name no more than the option concerned.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

}  // namespace
