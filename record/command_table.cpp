/*
 * Joins two tables by command code: the rows here hold each code's words and refusals, while
 * kCommandWrites, from the unit's description, holds what goes on the wire. The two Find functions
 * scan from the front and return pointers into those tables, so a caller frees nothing but must
 * test for nullptr. CommandTableJson walks the codes in table order, takes each label from
 * PageLabel and gathers the matching writes, so addresses and fixed values shown on the page come
 * from the write table.
 */
#include "record/command_table.h"

#include <cstring>

#include "record/kelvra_record.h"

namespace kelvra {
namespace {

// Each refusal is the bit at its place in the enum: these four are bits 1 to 4, 2 + 4 + 8 + 16 =
// 30. kSetValueRefusals adds bits 5 to 7, giving 254.
constexpr RefusalSet kJsonRefusals =
    Refusals({Refusal::kJsonUnread, Refusal::kNotJson, Refusal::kNoSignalId, Refusal::kUnknownSignal});
constexpr RefusalSet kSetValueRefusals =
    kJsonRefusals | Refusals({Refusal::kNoSetValue, Refusal::kSetValueNotANumber, Refusal::kTenfoldBeyondSetValue});
constexpr const char* kSetPointHelp = "set point 1 or 2 to N degrees";

using A = CommandArg;

}  // namespace

// clang-format off
const std::array<CommandCode, 6> kCommandCodes = {{
//   code argument      usage in --help                         --help's words              page's label              page's example
    {100, A::kNone,     "",                                     "stop the unit",            "stop",                   "",
     0},
    {102, A::kNone,     "",                                     "switch it on",             "start",                  "",
     0},
    {106, A::kNumber16, "N",                                    kSetPointHelp,              "set point",              "25",
     Refusals({Refusal::kTenfoldBeyondArgument})},
    {110, A::kNumber16, "N",                                    kSetPointHelp,              "set point",              "27",
     Refusals({Refusal::kTenfoldBeyondArgument})},
    {310, A::kJson,     R"({"signal_id":"ID","SetValue":"N"})", "a set point by signal id", "set point by signal id", R"({"signal_id":"6016A2101001","SetValue":"21"})",
     kSetValueRefusals},
    {320, A::kJson,     R"({"signal_id":"ID"})",                "switch by signal id",      "on/off by signal id",    R"({"signal_id":"140800300010"})",
     kJsonRefusals},
}};

// clang-format on

const CommandCode* FindCommandCode(int code)
{
    for (const CommandCode& c : kCommandCodes)
        if (c.code == code) return &c;
    return nullptr;
}

const CommandWrite* FindCommandWrite(int code, const char* signal_id)
{
    for (const CommandWrite& w : kCommandWrites) {
        if (w.code != code) continue;
        // A null argument matches only a row without an id, and an id only a row that has one; the
        // row's pointer is tested before strcmp reads it.
        if (signal_id == nullptr ? w.signal_id == nullptr
                                 : w.signal_id != nullptr && std::strcmp(w.signal_id, signal_id) == 0)
            return &w;
    }
    return nullptr;
}

std::string SignalIdsOf(int code)
{
    std::string list;
    for (const CommandWrite& w : kCommandWrites)
        if (w.code == code && w.signal_id != nullptr) list += (list.empty() ? "" : ", ") + std::string(w.signal_id);
    return list;
}

namespace {

const char* TargetName(CommandTarget t) { return t == CommandTarget::kCoil ? "coil" : "register"; }

// The page's words for a code, with what a plain code writes.
std::string PageLabel(const CommandCode& c)
{
    // Asked without a signal id, so a code whose writes all carry ids finds nothing here and keeps
    // its bare label.
    const CommandWrite* plain = FindCommandWrite(c.code);
    if (plain == nullptr) return c.label;
    const std::string where = std::string(TargetName(plain->target)) + " " + std::to_string(plain->address);
    if (plain->value == CommandValue::kFixed)
        return std::string(c.label) + " (" + where + " := " + std::to_string(plain->fixed) + ")";
    return std::string(c.label) + " " + std::to_string(plain->address) + " := n × " + std::to_string(kSetPointScale);
}

const char* ArgumentName(CommandArg a)
{
    switch (a) {
    case CommandArg::kNone:
        return "none";
    case CommandArg::kNumber16:
        return "number";
    case CommandArg::kJson:
        return "json";
    }
    // Reached only by a value outside the enum; with no default case, compilers can warn when an
    // enumerator is added but not named here.
    return "";
}

}  // namespace

Json::Value CommandTableJson()
{
    Json::Value table(Json::arrayValue);
    for (const CommandCode& c : kCommandCodes) {
        Json::Value row(Json::objectValue);
        row["code"] = c.code;
        row["label"] = PageLabel(c);
        row["example"] = c.example;
        row["argument"] = ArgumentName(c.arg);
        // Made an array at once, so that a code with no writes gives [] where a default
        // Json::Value would give null.
        Json::Value writes(Json::arrayValue);
        for (const CommandWrite& w : kCommandWrites) {
            if (w.code != c.code) continue;
            Json::Value write(Json::objectValue);
            if (w.signal_id != nullptr) write["signal_id"] = w.signal_id;
            write["target"] = TargetName(w.target);
            write["address"] = w.address;
            // A write carries either "value" or the pair "scale" and "from", so a reader can tell
            // the two forms by which key is present.
            if (w.value == CommandValue::kFixed) {
                write["value"] = w.fixed;
            } else {
                write["scale"] = kSetPointScale;
                write["from"] = w.value == CommandValue::kTenfoldArgument ? "argument" : "SetValue";
            }
            writes.append(write);
        }
        row["writes"] = writes;
        table.append(row);
    }
    return table;
}

}  // namespace kelvra
