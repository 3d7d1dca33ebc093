#include <cstring>
#include <exception>
#include <string>

#include <json/json.h>

#include "aircon/orvane_kelvra.h"
#include "datadevice/json_text.h"
#include "datadevice/leading_int.h"

namespace {

using Command = OrvaneKelvra::Command;
using kelvra::unit::kCodeJsonCoil;
using kelvra::unit::kCodeJsonSetPoint;
using kelvra::unit::kCommandWrites;
using kelvra::unit::Target;
using kelvra::unit::ValueFrom;

// The answer the driver itself puts into `out`.
constexpr std::int32_t kOutWriteIssued = 1;
constexpr std::int32_t kOutUnknownCode = 2;

const Command* FindPlain(int code)
{
    for (const Command& c : kCommandWrites)
        if (c.code == code && c.signal_id == nullptr) return &c;
    return nullptr;
}

const Command* FindJson(int code, const std::string& signal_id)
{
    for (const Command& c : kCommandWrites)
        if (c.code == code && c.signal_id != nullptr && signal_id == c.signal_id) return &c;
    return nullptr;
}

// Puts the driver's own answer into `out` when there is room for it; `out`
// comes from the host with no alignment promised.
bool PutAnswer(void* out, int out_len, int& out_written, std::int32_t value)
{
    if (out == nullptr || out_len < static_cast<int>(sizeof value)) return false;
    std::memcpy(out, &value, sizeof value);
    out_written = sizeof value;
    return true;
}

// Parses a command text. JsonCpp reports most bad texts by its result but
// throws on some (nesting beyond its limit, for one); either way the text
// does not parse.
bool ParseCommand(const unsigned char* in, int in_len, Json::Value& root)
{
    try {
        std::string text;
        if (in_len > 0) text.assign(reinterpret_cast<const char*>(in), static_cast<std::size_t>(in_len));
        Json::Reader reader;
        return reader.parse(text, root, true);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

int OrvaneKelvra::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& out_written)
{
    // A negative length, or no buffer behind a positive one, is an empty text.
    const int arg_len = (in != nullptr && in_len > 0) ? in_len : 0;
    const auto* arg = static_cast<const unsigned char*>(in);

    if (code == kCodeJsonSetPoint || code == kCodeJsonCoil) {
        if (RunJsonCommand(code, arg, arg_len, out, out_len, out_written) < 0) return -1;
    } else if (const Command* command = FindPlain(code)) {
        RunPlainCommand(*command, arg, arg_len);
    } else if (!PutAnswer(out, out_len, out_written, kOutUnknownCode)) {
        out_written = 0;
    }
    return SMDVDevice::DeviceIoControl(code, in, in_len, out, out_len, out_written);
}

void OrvaneKelvra::RunPlainCommand(const Command& command, const unsigned char* in, int in_len)
{
    std::uint16_t value = static_cast<std::uint16_t>(command.fixed);
    if (command.value == ValueFrom::kTenfoldArgument) {
        if (in_len != static_cast<int>(sizeof(std::uint16_t))) return;
        std::uint16_t n = 0;
        std::memcpy(&n, in, sizeof n);
        // A tenfold beyond 16 bits would reach the unit as a different set
        // point; such a command writes nothing.
        const std::uint32_t tenfold = static_cast<std::uint32_t>(n) * kelvra::unit::kSetPointScale;
        if (tenfold > kelvra::unit::kTenfoldArgumentMax) return;
        value = static_cast<std::uint16_t>(tenfold);
    }
    request_state = command.state;
    OpenPort();
    write_value = value;
    Write(command, write_value);
}

int OrvaneKelvra::RunJsonCommand(int code, const unsigned char* in, int in_len, void* out, int out_len,
                                 int& out_written)
{
    if (code == kCodeJsonCoil) {
        // The coil command claims the line before it looks at the text.
        request_state = kCodeJsonCoil;
        OpenPort();
    }

    Json::Value root;
    if (!ParseCommand(in, in_len, root)) return -1;

    std::string signal_id;
    if (!orvane::TextOf(orvane::Member(root, "signal_id"), signal_id) || signal_id.empty()) return 0;
    const Command* command = FindJson(code, signal_id);
    if (command == nullptr) return 0;

    if (command->value == ValueFrom::kTenfoldSetValue) {
        std::string set_value;
        if (!orvane::TextOf(orvane::Member(root, "SetValue"), set_value)) return 0;
        const orvane::LeadingInt n = orvane::ParseLeadingInt(set_value);
        if (!n.in_range) return 0;
        // Only a tenfold that fits the register as a signed or an unsigned
        // 16-bit number is the set point asked for.
        const long long tenfold = static_cast<long long>(n.value) * kelvra::unit::kSetPointScale;
        if (tenfold < kelvra::unit::kTenfoldSetValueMin || tenfold > kelvra::unit::kTenfoldSetValueMax) return 0;
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(tenfold & 0xFFFF));
        request_state = command->state;
        OpenPort();
        Write(*command, value);
    } else {
        request_state = command->state;
        write_value = static_cast<std::uint16_t>(command->fixed);
        Write(*command, write_value);
    }
    PutAnswer(out, out_len, out_written, kOutWriteIssued);
    return 0;
}

void OrvaneKelvra::Write(const Command& command, int value)
{
    if (command.target == Target::kHoldingRegister)
        modbus_write_register(command.address, value);
    else
        modbus_write_bit(command.address, value);
}
