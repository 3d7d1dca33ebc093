// The unit's control commands as the desk tools know them: one row per code
// (how its argument is given, the words for --help and the page's form, the
// reasons it can end with nothing on the wire) and one row per write the
// driver makes for it (target, address, where the value comes from). Every
// tool that parses, explains or lists a command reads these. The writes are
// the unit's description (kelvra/unit.h), the table the plug-in performs;
// tests/command_table_test.cpp holds the words against its writes on the
// wire.
#pragma once

#include <array>
#include <initializer_list>
#include <string>

#include <json/value.h>

#include "kelvra/unit.h"

namespace kelvra {

// How a code's argument is given after CODE:, and what DeviceIoControl then
// receives.
enum class CommandArg {
    kNone,      // nothing; any text is ignored by the driver
    kNumber16,  // a number 0..65535, two bytes in the machine's own order
    kJson,      // a JSON object text naming a "signal_id"
};

using CommandTarget = unit::Target;
// Where the value written comes from (kFixed, kTenfoldArgument,
// kTenfoldSetValue).
using CommandValue = unit::ValueFrom;

// Why the driver can take a command and put nothing on the wire, in the
// order they are looked for.
enum class Refusal {
    kTenfoldBeyondArgument,  // ten times the argument is past 65535
    kJsonUnread,             // the driver's parser gave up (DeviceIoControl returned -1)
    kNotJson,                // the text does not parse
    kNoSignalId,             // no text "signal_id" member
    kUnknownSignal,          // a "signal_id" that is not one of the code's
    kNoSetValue,             // a set point without a text "SetValue"
    kSetValueNotANumber,     // a number past what the driver reads
    kTenfoldBeyondSetValue,  // ten times SetValue fits 16 bits neither signed nor unsigned
};

// A set of refusals, built as Refusals({Refusal::kNotJson, ...}).
using RefusalSet = unsigned;
constexpr RefusalSet Refusals(std::initializer_list<Refusal> list)
{
    RefusalSet set = 0;
    for (Refusal r : list) set |= 1u << static_cast<unsigned>(r);
    return set;
}
constexpr bool Has(RefusalSet set, Refusal r) { return (set & (1u << static_cast<unsigned>(r))) != 0; }

struct CommandCode {
    int code;
    CommandArg arg;
    const char* usage;    // the argument as --help writes it ("N"), "" for none
    const char* help;     // what it does, for --help; codes with the same words share a line
    const char* label;    // its name in the page's form
    const char* example;  // an argument the page offers, one that writes
    RefusalSet refusals;
};

// One write of the driver, with its code's signal id for a JSON code.
using unit::CommandWrite;

// The factor of both scaled forms, and the values each may write.
using unit::kSetPointScale;
using unit::kTenfoldArgumentMax;
using unit::kTenfoldArgumentMin;
using unit::kTenfoldSetValueMax;
using unit::kTenfoldSetValueMin;

extern const std::array<CommandCode, 6> kCommandCodes;
using unit::kCommandWrites;

// The code's row; nullptr for a code the driver passes on untouched.
const CommandCode* FindCommandCode(int code);

// The write a plain code makes, or the one a JSON code makes for
// `signal_id`; nullptr when there is none.
const CommandWrite* FindCommandWrite(int code, const char* signal_id = nullptr);

// The signal identifiers a JSON code takes, as "A, B, C".
std::string SignalIdsOf(int code);

// The table for a page's command form: an array with one object per code,
//   {"code": 106, "label": "set point 26 := n × 10", "example": "25",
//    "argument": "none" | "number" | "json",
//    "writes": [{"signal_id": "..." (JSON codes only),
//                "target": "register" | "coil", "address": 26,
//                "value": 0 (fixed) | "scale": 10, "from": "argument" | "SetValue"}]}
Json::Value CommandTableJson();

}  // namespace kelvra
