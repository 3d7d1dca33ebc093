// The unit's 150-byte device record as the desk tools read it: the live view,
// the history listing and the simulated unit's scenario all name registers,
// inputs and alarm points the same way. The layout is the plug-in's record;
// the desk side decodes it from the bytes the host received, never from the
// plug-in's own types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <json/json.h>

#include "kelvra/unit.h"
#include "record/iso_time.h"

namespace kelvra {

// The record's layout, the alarm points and the command writes are the
// unit's own description, the one the plug-in compiles.
using unit::kFirstInput;
using unit::kInputCount;
using unit::kInputsOffset;
using unit::kRecordRegisterCount;
using unit::kRecordSize;
using unit::kRegisterBlocks;
using unit::kStampOffset;
using unit::RegisterBlock;

// What the simulated unit holds: holding registers 0..53, discrete inputs
// 34..98 and the on/off coil 41.
constexpr int kUnitRegisterCount = 54;
constexpr int kUnitCoil = unit::kCoilUnitSwitch;

// Registers the control commands write.
using unit::kRegisterSetPoint1;
using unit::kRegisterSetPoint2;
using unit::kRegisterStop;

// One of the unit's 29 alarm points as the views show it, in the order the
// plug-in reports them: the description's row with an English gloss.
struct AlarmPoint {
    int input;          // discrete-input address
    const char* key;    // threshold key
    const char* name;   // the unit's own (Chinese) name, UTF-8
    const char* gloss;  // what the name says, for integrators
};
extern const std::array<AlarmPoint, unit::kAlarmPointCount> kAlarmPoints;

// Record time as the host's get_ttime stores it.
struct Stamp {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // "2026-12-18T12:30:05", or "" for an all-zero stamp.
    std::string Iso() const;
    // Iso's text into `buf` without the heap, for views that write a record
    // on every cycle; returns its length (0 for an all-zero stamp). A year
    // past four digits still fits.
    static constexpr std::size_t kTextSize = kIsoTextSize;
    std::size_t Text(char (&buf)[kTextSize]) const;
};

// The addresses of the registers a record holds, in its order.
constexpr std::array<std::pair<int, std::uint16_t>, kRecordRegisterCount> RecordRegisters()
{
    std::array<std::pair<int, std::uint16_t>, kRecordRegisterCount> out{};
    std::size_t at = 0;
    for (const RegisterBlock& b : kRegisterBlocks)
        for (int i = 0; i < b.count; ++i) out[at++].first = b.first + i;
    return out;
}

inline constexpr auto kRecordRegisters = RecordRegisters();

// A record decoded, with no heap of its own: the desk host decodes each
// published record once, and every view of that cycle reads this.
struct Record {
    std::uint32_t data_id = 0;
    // (address, value), address order; a record made empty holds zeros.
    std::array<std::pair<int, std::uint16_t>, kRecordRegisterCount> registers = kRecordRegisters;
    std::array<std::uint8_t, kInputCount> inputs{};  // inputs 34..98, as stored
    Stamp stamp;

    bool Input(int address) const { return inputs.at(static_cast<std::size_t>(address - kFirstInput)) != 0; }
    // The value of a register the record holds; -1 when it holds none.
    int Register(int address) const;
};

// Decodes exactly kRecordSize bytes; throws std::invalid_argument otherwise.
// Takes nothing from the heap when the size is right.
Record Decode(const unsigned char* bytes, std::size_t len);
// The same into a record kept from one cycle to the next.
void Decode(const unsigned char* bytes, std::size_t len, Record& into);

// A record as the plug-in lays it out, every value known, for tests and
// benchmarks: register a holds base + a (to 16 bits), the given inputs are
// on, the rest of the bytes are 0 but for the stamp.
std::vector<unsigned char> MakeRecord(std::uint32_t data_id, unsigned base, std::initializer_list<int> inputs_on = {},
                                      const Stamp& stamp = {});

// {"0":v,...} registers and {"34":0|1,...} inputs, as the JSON views give
// them.
Json::Value RegistersJson(const Record& r);
Json::Value InputsJson(const Record& r);

// JsonCpp's report on a text that did not parse, as one line:
// "line 3, column 5: Missing ',' or '}' in object declaration".
std::string FirstJsonError(const std::string& errors);

// No file of ours nests deeper; JsonCpp's own limit of 1000 only guards its
// stack, and it reports passing it by an exception of its own.
constexpr int kMaxJsonNesting = 64;

// Reads `text` into `root` with the builder's settings and kMaxJsonNesting;
// "" when it parsed, else the one-line reason: FirstJsonError's, or
// "nesting deeper than 64".
std::string ParseJson(Json::CharReaderBuilder builder, const std::string& text, Json::Value& root);

// One JSON object on one line, UTF-8 unescaped, without a trailing newline.
std::string JsonLine(const Json::Value& v);

}  // namespace kelvra
