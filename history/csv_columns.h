// The columns of a record listing's CSV, as `orvane-host history --csv`
// writes them and a replay reads them back: one table for both, so that
// every column the listing writes is one the reader knows by the same name.
#pragma once

#include <cstddef>
#include <string>

namespace history {

// What a column's cells hold. The reader plays the time, the data id, the
// registers and the inputs, takes the problem, and reads past the rest.
enum class CsvCell { Id, Time, DataId, Stamp, Value, Register, Input, AlarmsOn, Problem };

struct CsvColumn {
    const char* name;
    CsvCell cell;
};

// The named columns in the order the listing writes them; the named values,
// the registers and the inputs go between the stamp and alarms_on.
inline constexpr CsvColumn kCsvNamedColumns[] = {
    {"id", CsvCell::Id},       {"time", CsvCell::Time},          {"data_id", CsvCell::DataId},
    {"stamp", CsvCell::Stamp}, {"alarms_on", CsvCell::AlarmsOn}, {"problem", CsvCell::Problem},
};
// Those before the values: the stored row's own three, with which an alarm
// listing's rows begin too, and the record's stamp.
inline constexpr std::size_t kCsvRowColumns = 3;
inline constexpr std::size_t kCsvColumnsBeforeValues = 4;

// A named value's column, as --json's "values" member names it:
// "values.return_air_temperature".
inline constexpr char kCsvValuePrefix[] = "values.";
inline std::string CsvValueColumn(const std::string& name) { return kCsvValuePrefix + name; }
// "r26", "di34".
inline std::string CsvRegisterColumn(int address) { return "r" + std::to_string(address); }
inline std::string CsvInputColumn(int input) { return "di" + std::to_string(input); }

}  // namespace history
