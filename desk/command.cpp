/*
 * Turns a command text, a code with an optional argument after a colon, into the bytes handed to
 * the driver, and explains afterwards why a command led to no write. ParseCommand looks up the
 * code's kind of argument in kCommandKinds, checks the text against it and throws CommandError
 * when it does not fit. WhyNothingWritten takes the parsed Command and the driver's result, goes
 * through the same table and kSignals, and returns the first reason that applies.
 */
#include "desk/command.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "desk/config.h"
#include "record/kelvra_record.h"

namespace desk {
namespace {

// Any stands in no row of kCommandKinds; it is what ArgOf answers for a code missing from the
// table.
enum class Arg { None, Number16, Json, Any };

constexpr int kNoRegister = -1;

struct CommandKind {
    int code;
    Arg arg;
    int set_point;  // the register a number's tenfold goes to
};

// The control codes the driver knows; every other code takes any text.
constexpr CommandKind kCommandKinds[] = {
    {100, Arg::None, kNoRegister},
    {102, Arg::None, kNoRegister},
    {106, Arg::Number16, kelvra::kRegisterSetPoint1},
    {110, Arg::Number16, kelvra::kRegisterSetPoint2},
    {310, Arg::Json, kNoRegister},
    {320, Arg::Json, kNoRegister},
};

// The signal identifiers the JSON codes take, as the driver's command table
// names them; a 310 set point's tenfold goes to the register given.
struct Signal {
    int code;
    const char* id;
    int set_point;
};
constexpr Signal kSignals[] = {
    {310, "6016A2101001", kelvra::kRegisterSetPoint1},
    {310, "150800310010", kelvra::kRegisterSetPoint1},
    {310, "150800340010", kelvra::kRegisterSetPoint2},
    {320, "140800280010", kNoRegister},
    {320, "140800300010", kNoRegister},
};

// The pointer leads into the constant table, so it stays valid; null means the code is not listed.
const CommandKind* KindOf(int code)
{
    for (const CommandKind& k : kCommandKinds)
        if (k.code == code) return &k;
    return nullptr;
}

Arg ArgOf(int code)
{
    const CommandKind* k = KindOf(code);
    return k != nullptr ? k->arg : Arg::Any;
}

std::string SignalsOf(int code)
{
    std::string list;
    for (const Signal& s : kSignals)
        if (s.code == code) list += (list.empty() ? "" : ", ") + std::string(s.id);
    return list;
}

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
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for this call's. A text such as "21.5" gives 21, and one without leading
    // digits gives 0.
    errno = 0;
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return n;
}

// Takes the number before multiplication; callers bound n first, so n * 10 cannot overflow.
std::string TenfoldDoesNotFit(const std::string& what, long long n, int reg, const char* range)
{
    return "the tenfold of " + what + ", " + std::to_string(n * 10) + ", does not fit the 16-bit register " +
           std::to_string(reg) + " (" + range + ")";
}

}  // namespace

bool AllDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

Command ParseCommand(const std::string& given)
{
    // Only the first colon separates, so the colons inside a JSON argument stay in it. Without a
    // colon, substr takes the whole text as the code.
    const auto colon = given.find(':');
    const std::string code_text = given.substr(0, colon);
    const bool has_arg = colon != std::string::npos;
    Command c;
    c.given = given;
    c.text = has_arg ? given.substr(colon + 1) : "";

    const bool negative = !code_text.empty() && code_text[0] == '-';
    if (!AllDigits(negative ? code_text.substr(1) : code_text) || code_text.size() > 10)
        throw CommandError("command \"" + given + "\": the code must be a number, as in 106:25");
    // Ten characters at most always fit a long long, so stoll cannot throw here; 9999999999 gets
    // this far and fails the int range check.
    const long long code = std::stoll(code_text);
    if (code < INT32_MIN || code > INT32_MAX) throw CommandError("command \"" + given + "\": code out of range");
    c.code = static_cast<int>(code);

    switch (ArgOf(c.code)) {
    case Arg::None:
        // The colon alone counts as an argument, so "100:" is refused too.
        if (has_arg) throw CommandError("command " + code_text + " takes no argument");
        break;
    case Arg::Number16: {
        // The order of the tests keeps stol from throwing: it sees one to five digits only. A
        // missing argument is an empty text, which AllDigits turns down.
        if (!AllDigits(c.text) || c.text.size() > 5 || std::stol(c.text) > 65535)
            throw CommandError("command " + code_text + " needs a number from 0 to 65535, as in " + code_text + ":25");
        const std::uint16_t n = static_cast<std::uint16_t>(std::stol(c.text));
        c.in.resize(sizeof n);
        std::memcpy(c.in.data(), &n, sizeof n);  // the machine's own order, as the driver reads it
        break;
    }
    case Arg::Json:
        if (!has_arg || c.text.empty())
            throw CommandError("command " + code_text + " needs a JSON argument, as in " + code_text +
                               ":{\"signal_id\":\"...\"}");
        try {
            // The parse is a check only and its result is dropped; the driver gets the text's
            // bytes as they were given, without a terminating null.
            ParseJsonText(c.text, "command " + code_text);
        } catch (const ConfigError& e) {
            throw CommandError(e.what());
        }
        c.in.assign(c.text.begin(), c.text.end());
        break;
    case Arg::Any:
        c.in.assign(c.text.begin(), c.text.end());
        break;
    }
    return c;
}

// Expects a Command from ParseCommand, whose checks guarantee that the text of a Number16 command
// converts. The result is looked at for JSON codes only.
std::string WhyNothingWritten(const Command& c, int result)
{
    const CommandKind* kind = KindOf(c.code);
    if (kind == nullptr) return "code " + std::to_string(c.code) + " is not a command the driver knows";
    if (kind->arg == Arg::Number16) {
        const long long n = std::stoll(c.text);
        // ParseCommand admits any 16-bit argument, but the register takes its tenfold: 6553 gives
        // 65530 and fits, 6554 gives 65540 and does not.
        if (n * 10 > 0xFFFF) return TenfoldDoesNotFit(c.text, n, kind->set_point, "0..65535");
    } else if (kind->arg == Arg::Json) {
        if (result < 0) return "the driver could not read the JSON text (result " + std::to_string(result) + ")";
        Json::Value root;
        try {
            root = ParseJsonText(c.text, "command");
        } catch (const ConfigError&) {
            return "the driver took a text that is not JSON";
        }
        std::string id;
        // isObject comes first because looking up a key needs an object. A missing member reads as
        // null, which TextOf rejects.
        if (!root.isObject() || !TextOf(root["signal_id"], id) || id.empty()) return "the text names no \"signal_id\"";
        // Code and identifier must both match, so a 310 identifier sent with code 320 is reported
        // as not one of 320's.
        const Signal* signal = nullptr;
        for (const Signal& s : kSignals)
            if (s.code == c.code && id == s.id) signal = &s;
        if (signal == nullptr)
            return "signal_id \"" + id + "\" is not one of " + std::to_string(c.code) + "'s (" + SignalsOf(c.code) +
                   ")";
        if (signal->set_point != kNoRegister) {
            std::string set_value;
            if (!TextOf(root["SetValue"], set_value)) return "the text has no \"SetValue\"";
            const std::optional<long long> n = LeadingNumber(set_value);
            // The driver writes a tenfold that fits 16 bits signed or unsigned.
            if (!n || *n < INT32_MIN || *n > INT32_MAX)
                return "SetValue \"" + set_value + "\" is beyond what the driver reads as a number";
            // The int range check above keeps this product inside a long long. At the lower end
            // -3276 gives -32760 and fits, while -3277 gives -32770 and does not.
            if (*n * 10 < -32768 || *n * 10 > 0xFFFF)
                return TenfoldDoesNotFit("SetValue " + set_value, *n, signal->set_point, "-32768..65535");
        }
    }
    // Reached when no check above explains the missing write, as for the codes without an
    // argument.
    return "the driver issued no write";
}

}  // namespace desk
