// A unit's profile: the site's names for the registers and inputs the record
// holds, with the type, scale and unit that turn a raw register into a
// quantity (register 1, int16 × 0.1 = return_air_temperature in celsius).
// Read once at start; every view (--json, /metrics, the history listing,
// the terminal and the page) reads the same entries.
//
//   {"values": [
//     {"name": "return_air_temperature", "register": 1, "type": "int16",
//      "scale": 0.1, "unit": "celsius", "help": "Return-air temperature",
//      "overview": true},
//     {"name": "high_temperature", "input": 60}
//   ]}
//
// An entry names exactly one of "register" (a register the record holds:
// 0..19, 20..29, 47..53) or "input" (34..98, a state: on or off). A
// register's "type" is "uint16" (the default) or "int16", its "scale" a
// finite number other than 0 (default 1; the value is raw × scale), its
// "unit" one of kProfileUnits or "" (the default). "help" is one line,
// "overview" true puts the value in the overview's columns.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "record/kelvra_record.h"

namespace kelvra {

// Thrown with one line naming the file, the entry and the problem:
// "site.json: entry 2 (supply_air): register 35 is not in the record
// (0..19, 20..29, 47..53)".
class ProfileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ValueType { kUint16, kInt16 };

// Prometheus base units a value may carry, with the symbol a person reads.
struct ProfileUnit {
    const char* word;    // "celsius"
    const char* symbol;  // "°C"; "" where the number says it all
};
extern const ProfileUnit kProfileUnits[14];

struct NamedValue {
    std::string name;       // snake_case: "return_air_temperature"
    bool is_input = false;  // a state from a discrete input, else a register
    int address = 0;        // the register or input
    ValueType type = ValueType::kUint16;
    double scale = 1;
    std::string unit;  // a word of kProfileUnits, or ""; always "" for an input
    std::string help;  // one line, "" when the profile gives none
    bool overview = false;
    // Digits after the point the scale calls for: 0 for 1 or 10, 1 for 0.1
    // or 0.5, 2 for 0.01 or 0.25 (at most 6).
    int decimals = 0;
    // The Prometheus gauge: "orvane_" + name + "_" + unit, the unit left off
    // where the name already ends with it or there is none.
    std::string metric;

    // The unit's symbol for a person ("°C", "%", "V"), "" for none.
    const char* Symbol() const;
    // The register's raw value read as `type`, times `scale`, rounded to
    // `decimals`; an input's state as 1 or 0.
    double Of(const Record& r) const;
    // An input's state; for a register, whether its value is not 0.
    bool State(const Record& r) const;
    // Of's value as text into `buf` without the heap: "23.5", "-0.25", and
    // "on" or "off" for an input. Returns its length; `size` of 32 always
    // holds it.
    std::size_t Format(const Record& r, char* buf, std::size_t size) const;
};

struct Profile {
    std::string path;  // as given; "" for no profile
    std::vector<NamedValue> values;

    bool empty() const { return values.empty(); }
    // The entry of that name; nullptr for none.
    const NamedValue* Find(const std::string& name) const;
};

// Reads and checks the profile; throws ProfileError.
Profile LoadProfile(const std::string& path);
Profile ParseProfile(const std::string& text, const std::string& name);

}  // namespace kelvra
