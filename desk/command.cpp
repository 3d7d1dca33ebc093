/*
 * Turns a CODE[:ARG] text into the bytes a driver receives, explains afterwards why a command led
 * to no write, and builds the help lines, all from the same tables of codes and writes.
 * ParseCommand checks the argument against the code's kind and keeps both text and bytes.
 * WhyNothingWritten reads that text again the driver's way into a Reading and asks the refusals
 * listed for the code, in a fixed order; the first that holds is the answer. CommandHelp groups
 * codes that share their words and wraps each description into a common column.
 */
#include "desk/command.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include "record/command_table.h"
#include "record/units_file.h"

namespace desk {
namespace {

using kelvra::CommandArg;
using kelvra::CommandCode;
using kelvra::CommandTarget;
using kelvra::CommandValue;
using kelvra::CommandWrite;
using kelvra::Refusal;

// The driver's reading of a JSON member as text: a string as it is, a number
// or a flag as JsonCpp writes it; false for null, a list or an object.
bool TextOf(const Json::Value& v, std::string& text)
{
    if (v.isNull() || v.isArray() || v.isObject()) return false;
    text = v.asString();
    return true;
}

// The whole number a text starts with, as atoi reads it; nothing when its
// digits run past a long long.
std::optional<long long> LeadingNumber(const std::string& text)
{
    // strtoll sets errno on failure but never clears it, so an old ERANGE would be taken for this
    // text's. A text without leading digits gives 0, and "21.5" gives 21.
    errno = 0;
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return n;
}

std::string Range(long long min, long long max) { return std::to_string(min) + ".." + std::to_string(max); }

std::string TenfoldDoesNotFit(const std::string& what, long long n, int reg, const std::string& range)
{
    return "the tenfold of " + what + ", " + std::to_string(n * kelvra::kSetPointScale) +
           ", does not fit the 16-bit register " + std::to_string(reg) + " (" + range + ")";
}

// A command as the driver reads it, as far as it gets: what each refusal
// looks at.
struct Reading {
    Reading(const Command& c, int r) : command(c), result(r) {}

    // A reference, so the Reading must not outlive the command it was made from.
    const Command& command;
    int result;
    const CommandWrite* write = nullptr;  // the row the command selects
    bool parsed = false;
    Json::Value root;
    bool has_id = false;
    std::string id;
    bool has_set_value = false;
    std::string set_value;
};

// For a code with no JSON argument the code alone selects the row. For a JSON code each step needs
// the one before, and an early return leaves the remaining fields at their defaults, which is what
// the refusals test.
Reading Read(const Command& c, const CommandCode& code, int result)
{
    Reading r(c, result);
    if (code.arg != CommandArg::kJson) {
        r.write = kelvra::FindCommandWrite(c.code);
        return r;
    }
    try {
        r.root = kelvra::ParseJsonText(c.text, "command");
        r.parsed = true;
    } catch (const kelvra::ConfigError&) {
        return r;
    }
    // JsonCpp does not allow a lookup by name on a list or a number. The text [1,2] stops here
    // with parsed set and no id, so it is kNoSignalId's case.
    if (!r.root.isObject()) return r;
    // A missing member comes back as null, which TextOf refuses, so absent and null are alike
    // here; an empty signal_id counts as missing too.
    r.has_id = TextOf(r.root["signal_id"], r.id) && !r.id.empty();
    if (r.has_id) r.write = kelvra::FindCommandWrite(c.code, r.id.c_str());
    r.has_set_value = TextOf(r.root["SetValue"], r.set_value);
    return r;
}

// Also the null check for the refusals about SetValue: they may use r.write once this is true.
bool FromSetValue(const Reading& r) { return r.write != nullptr && r.write->value == CommandValue::kTenfoldSetValue; }

// The reason `refusal` gives for this command, or "" when it does not hold.
std::string Why(Refusal refusal, const Reading& r)
{
    const Command& c = r.command;
    switch (refusal) {
    case Refusal::kTenfoldBeyondArgument: {
        const std::optional<long long> n = LeadingNumber(c.text);
        // Only the upper end is tested, since ParseCommand lets no minus sign into a 16-bit
        // argument.
        if (r.write == nullptr || !n || *n * kelvra::kSetPointScale <= kelvra::kTenfoldArgumentMax) return "";
        return TenfoldDoesNotFit(c.text, *n, r.write->address,
                                 Range(kelvra::kTenfoldArgumentMin, kelvra::kTenfoldArgumentMax));
    }
    case Refusal::kJsonUnread:
        return r.result < 0 ? "the driver could not read the JSON text (result " + std::to_string(r.result) + ")" : "";
    case Refusal::kNotJson:
        return r.parsed ? "" : "the driver took a text that is not JSON";
    case Refusal::kNoSignalId:
        return r.has_id ? "" : "the text names no \"signal_id\"";
    case Refusal::kUnknownSignal:
        if (r.write != nullptr) return "";
        return "signal_id \"" + r.id + "\" is not one of " + std::to_string(c.code) + "'s (" +
               kelvra::SignalIdsOf(c.code) + ")";
    case Refusal::kNoSetValue:
        return FromSetValue(r) && !r.has_set_value ? "the text has no \"SetValue\"" : "";
    case Refusal::kSetValueNotANumber: {
        if (!FromSetValue(r)) return "";
        const std::optional<long long> n = LeadingNumber(r.set_value);
        // The test is of range and not of form: "abc" reads as 0 and passes, while "3000000000"
        // goes past INT32_MAX and is reported.
        if (n && *n >= INT32_MIN && *n <= INT32_MAX) return "";
        return "SetValue \"" + r.set_value + "\" is beyond what the driver reads as a number";
    }
    case Refusal::kTenfoldBeyondSetValue: {
        const std::optional<long long> n = LeadingNumber(r.set_value);
        if (!FromSetValue(r) || !n) return "";
        const long long tenfold = *n * kelvra::kSetPointScale;
        if (tenfold >= kelvra::kTenfoldSetValueMin && tenfold <= kelvra::kTenfoldSetValueMax) return "";
        return TenfoldDoesNotFit("SetValue " + r.set_value, *n, r.write->address,
                                 Range(kelvra::kTenfoldSetValueMin, kelvra::kTenfoldSetValueMax));
    }
    }
    return "";
}

// The first refusal that holds is the one reported, so causes stand before their consequences: a
// text that is not JSON also has no signal id and selects no row, and a number beyond 32 bits
// comes before the look at its tenfold.
constexpr Refusal kRefusalOrder[] = {
    Refusal::kTenfoldBeyondArgument,
    Refusal::kJsonUnread,
    Refusal::kNotJson,
    Refusal::kNoSignalId,
    Refusal::kUnknownSignal,
    Refusal::kNoSetValue,
    Refusal::kSetValueNotANumber,
    Refusal::kTenfoldBeyondSetValue,
};
// Compares counts, with the enumerators numbered from 0: a refusal put in before the last one
// raises its value and stops the build until the table has grown too.
static_assert(std::size(kRefusalOrder) == static_cast<std::size_t>(Refusal::kTenfoldBeyondSetValue) + 1,
              "every refusal is looked for");

}  // namespace

bool AllDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

Command ParseCommand(const std::string& given)
{
    // The first colon splits, so the colons inside a JSON argument stay in it. Without one, substr
    // takes the whole text as the code.
    const auto colon = given.find(':');
    const std::string code_text = given.substr(0, colon);
    // An empty argument still counts as given: "100:" is refused for a code that takes none,
    // although its text is empty.
    const bool has_arg = colon != std::string::npos;
    Command c;
    c.given = given;
    c.text = has_arg ? given.substr(colon + 1) : "";

    const bool negative = !code_text.empty() && code_text[0] == '-';
    // Ten characters, sign included, always fit std::stoll: 4294967295 converts and is then turned
    // down by the range check as a CommandError.
    if (!AllDigits(negative ? code_text.substr(1) : code_text) || code_text.size() > 10)
        throw CommandError("command \"" + given + "\": the code must be a number, as in 106:25");
    const long long code = std::stoll(code_text);
    if (code < INT32_MIN || code > INT32_MAX) throw CommandError("command \"" + given + "\": code out of range");
    c.code = static_cast<int>(code);

    const CommandCode* known = kelvra::FindCommandCode(c.code);
    if (known == nullptr) {
        c.in.assign(c.text.begin(), c.text.end());
        return c;
    }
    switch (known->arg) {
    case CommandArg::kNone:
        if (has_arg) throw CommandError("command " + code_text + " takes no argument");
        break;
    case CommandArg::kNumber16: {
        // The length is tested before std::stol runs, so the conversion cannot overflow; 70000 has
        // five digits and fails the last test.
        if (!AllDigits(c.text) || c.text.size() > 5 || std::stol(c.text) > 65535)
            throw CommandError("command " + code_text + " needs a number from 0 to 65535, as in " + code_text + ":25");
        const std::uint16_t n = static_cast<std::uint16_t>(std::stol(c.text));
        c.in.resize(sizeof n);
        std::memcpy(c.in.data(), &n, sizeof n);  // the machine's own order, as the driver reads it
        break;
    }
    case CommandArg::kJson:
        if (!has_arg || c.text.empty())
            throw CommandError("command " + code_text + " needs a JSON argument, as in " + code_text +
                               ":{\"signal_id\":\"...\"}");
        // Parsed only to turn a bad text away early; the value is dropped, and the driver gets the
        // text byte for byte, with no terminating null.
        try {
            kelvra::ParseJsonText(c.text, "command " + code_text);
        } catch (const kelvra::ConfigError& e) {
            throw CommandError(e.what());
        }
        c.in.assign(c.text.begin(), c.text.end());
        break;
    }
    return c;
}

std::string WhyNothingWritten(const Command& c, int result)
{
    const CommandCode* code = kelvra::FindCommandCode(c.code);
    if (code == nullptr) return "code " + std::to_string(c.code) + " is not a command the driver knows";
    const Reading reading = Read(c, *code, result);
    for (Refusal refusal : kRefusalOrder) {
        if (!kelvra::Has(code->refusals, refusal)) continue;
        std::string why = Why(refusal, reading);
        if (!why.empty()) return why;
    }
    return "the driver issued no write";
}

namespace {

// The footer's lines stay within this many columns, about the width of the
// examples above them.
constexpr std::size_t kHelpWidth = 106;

std::string ValueWord(const CommandWrite& w)
{
    if (w.target == CommandTarget::kCoil) return w.fixed != 0 ? "on" : "off";
    return std::to_string(w.fixed);
}

const char* TargetName(CommandTarget t) { return t == CommandTarget::kCoil ? "coil" : "register"; }

// A lone fixed write names the register's kind in full.
std::string FullTargetName(CommandTarget t) { return t == CommandTarget::kCoil ? "coil" : "holding register"; }

std::vector<const CommandWrite*> WritesOf(int code)
{
    std::vector<const CommandWrite*> writes;
    for (const CommandWrite& w : kelvra::kCommandWrites)
        if (w.code == code) writes.push_back(&w);
    return writes;
}

// A JSON code's signals, those of one target together: identifiers that
// write the same are alternatives ("A or B"), those that write a value of
// their own say it ("A off, B on").
std::string SignalList(int code)
{
    const std::vector<const CommandWrite*> writes = WritesOf(code);
    std::string text;
    // The loop head has no step: the inner loop takes at least the row that first refers to, so i
    // moves on each time. Only neighbours are joined, so rows of one target must stand together in
    // the table.
    for (std::size_t i = 0; i < writes.size();) {
        const CommandWrite& first = *writes[i];
        std::string ids;
        for (; i < writes.size() && writes[i]->target == first.target && writes[i]->address == first.address; ++i) {
            const bool fixed = writes[i]->value == CommandValue::kFixed;
            ids += ids.empty() ? "" : fixed ? ", " : " or ";
            ids += writes[i]->signal_id;
            if (fixed) ids += " " + ValueWord(*writes[i]);
        }
        text += (text.empty() ? "" : ", ") + ids + " (" + TargetName(first.target) + " " +
                std::to_string(first.address) + ")";
    }
    return text;
}

std::string Description(const std::vector<const CommandCode*>& codes)
{
    const CommandCode& first = *codes.front();
    switch (first.arg) {
    case CommandArg::kNone: {
        const CommandWrite& w = *kelvra::FindCommandWrite(first.code);
        return std::string(first.help) + " (" + FullTargetName(w.target) + " " + std::to_string(w.address) +
               " := " + std::to_string(w.fixed) + ")";
    }
    case CommandArg::kNumber16: {
        std::string addresses;
        // Codes sharing their words show their addresses as alternatives: registers 29 and 30 give
        // "register 29 or 30". The target's kind is taken from the first code alone, so they must
        // agree in it.
        for (const CommandCode* c : codes)
            addresses += (addresses.empty() ? "" : " or ") + std::to_string(kelvra::FindCommandWrite(c->code)->address);
        return std::string(first.help) + " (" + TargetName(kelvra::FindCommandWrite(first.code)->target) + " " +
               addresses + " := " + first.usage + " x " + std::to_string(kelvra::kSetPointScale) + ")";
    }
    case CommandArg::kJson:
        return std::string(first.help) + ": " + SignalList(first.code);
    }
    return first.help;
}

// `words` from `column` on, wrapped at kHelpWidth; a line never breaks
// inside parentheses.
std::string Wrapped(std::string line, const std::string& words, std::size_t column)
{
    // The words are first cut at the spaces outside parentheses and then laid out piece by piece,
    // so "(coil 3)" moves as one.
    std::vector<std::string> units;
    int depth = 0;
    for (char ch : words) {
        if (ch == ' ' && depth == 0) {
            units.emplace_back();
            continue;
        }
        if (units.empty()) units.emplace_back();
        depth += ch == '(' ? 1 : ch == ')' ? -1 : 0;
        units.back() += ch;
    }
    // Pads the usage to the column; resize would cut a longer one, so column must be at least its
    // length.
    line.resize(column, ' ');
    std::string out;
    bool line_empty = true;
    for (const std::string& unit : units) {
        // A piece too long for any line still gets one to itself, as an empty line is never
        // broken. At 100 columns a piece of 5 makes 106 and stays; one of 6 makes 107 and moves
        // down.
        if (!line_empty && line.size() + 1 + unit.size() > kHelpWidth) {
            out += line + "\n";
            line.assign(column, ' ');
            line_empty = true;
        }
        line += (line_empty ? "" : " ") + unit;
        line_empty = false;
    }
    return out + line + "\n";
}

}  // namespace

// Works in two passes, because the column must clear the longest usage of all lines before the
// first line can be laid out.
std::string CommandHelp()
{
    std::vector<std::vector<const CommandCode*>> lines;
    for (const CommandCode& c : kelvra::kCommandCodes) {
        // The words are compared with the last group only, so codes meant to share a line must be
        // neighbours in the table.
        if (!lines.empty() && std::strcmp(lines.back().front()->help, c.help) == 0)
            lines.back().push_back(&c);
        else
            lines.push_back({&c});
    }
    std::vector<std::string> usages;
    std::size_t column = 0;
    for (const auto& codes : lines) {
        std::string usage;
        for (const CommandCode* c : codes)
            usage += (usage.empty() ? "" : ", ") + std::to_string(c->code) + (*c->usage ? ":" : "") + c->usage;
        column = std::max(column, 2 + usage.size() + 2);
        usages.push_back(usage);
    }
    std::string help;
    for (std::size_t i = 0; i < lines.size(); ++i) help += Wrapped("  " + usages[i], Description(lines[i]), column);
    return help + "  Any other code goes to the driver as it is. A tenfold beyond 16 bits is not written.\n";
}

}  // namespace desk
