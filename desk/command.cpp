#include "desk/command.h"

#include <cstdint>
#include <cstring>

#include "desk/config.h"

namespace desk {
namespace {

enum class Arg { None, Number16, Json, Any };

struct CommandKind {
    int code;
    Arg arg;
};

// The control codes the driver knows; every other code takes any text.
constexpr CommandKind kCommandKinds[] = {
    {100, Arg::None}, {102, Arg::None}, {106, Arg::Number16}, {110, Arg::Number16}, {310, Arg::Json}, {320, Arg::Json},
};

Arg ArgOf(int code)
{
    for (const CommandKind& k : kCommandKinds)
        if (k.code == code) return k.arg;
    return Arg::Any;
}

bool AllDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

}  // namespace

Command ParseCommand(const std::string& given)
{
    const auto colon = given.find(':');
    const std::string code_text = given.substr(0, colon);
    const bool has_arg = colon != std::string::npos;
    Command c;
    c.given = given;
    c.text = has_arg ? given.substr(colon + 1) : "";

    const bool negative = !code_text.empty() && code_text[0] == '-';
    if (!AllDigits(negative ? code_text.substr(1) : code_text) || code_text.size() > 10)
        throw CommandError("command \"" + given + "\": the code must be a number, as in 106:25");
    const long long code = std::stoll(code_text);
    if (code < INT32_MIN || code > INT32_MAX) throw CommandError("command \"" + given + "\": code out of range");
    c.code = static_cast<int>(code);

    switch (ArgOf(c.code)) {
    case Arg::None:
        if (has_arg) throw CommandError("command " + code_text + " takes no argument");
        break;
    case Arg::Number16: {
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

}  // namespace desk
