// What a trend or history answer plots, as the query names it: the
// "registers" asked for ("1,2" unless given), or the unit's named "values";
// and the answer's members that carry them.
#pragma once

#include <string>
#include <vector>

#include "desk/json_writer.h"
#include "desk/web_query.h"
#include "record/kelvra_record.h"
#include "record/profile.h"

namespace desk {

struct Series {
    std::vector<int> registers;
    std::vector<const kelvra::NamedValue*> values;  // instead of registers
    std::string error;                              // "" unless the list is refused
};

// The series of `query`, whose values are read through `profile` (null:
// the unit has none).
Series ParseSeries(const WebQuery& query, const kelvra::Profile* profile);

// "registers":[1,2] or "values":["return_air_temperature"].
void WriteSeries(AnswerWriter& w, const Series& series);

// One point: ["2026-12-18T12:00:00",23,512], or its named values, each read
// from the record as its profile says.
void WritePoint(AnswerWriter& w, const std::string& time, const std::vector<int>& values);
void WritePoint(AnswerWriter& w, const std::string& time, const std::vector<const kelvra::NamedValue*>& values,
                const kelvra::Record& r);

}  // namespace desk
