// Playing a fault on one exchange: which fault hits a request, what it does
// to the answer, and the line that says so.
#include "sim/serving.h"

namespace kelvra_sim {

namespace {

struct FunctionName {
    int code;
    const char* name;
    // When false, the last two bytes of the addressed PDU are a value to write, so they must not
    // be read as a count.
    bool range;  // a range of addresses, not one address and a value
};
// Only functions whose PDU starts with function, address and a count or value belong here, because
// RequestOf decodes those fields for each row it finds.
constexpr FunctionName kFunctionNames[] = {
    {MODBUS_FC_READ_COILS, "read coils", true},
    {MODBUS_FC_READ_DISCRETE_INPUTS, "read inputs", true},
    {MODBUS_FC_READ_HOLDING_REGISTERS, "read registers", true},
    {MODBUS_FC_READ_INPUT_REGISTERS, "read input registers", true},
    {MODBUS_FC_WRITE_SINGLE_COIL, "write coil", false},
    {MODBUS_FC_WRITE_SINGLE_REGISTER, "write register", false},
    {MODBUS_FC_WRITE_MULTIPLE_COILS, "write coils", true},
    {MODBUS_FC_WRITE_MULTIPLE_REGISTERS, "write registers", true},
};
constexpr std::size_t kAddressedPdu = 5;  // function, address, count or value

// Null means either a function not in the table or a PDU under five bytes; with a row in hand, a
// caller may read pdu[0] to pdu[4].
const FunctionName* NameOf(const std::uint8_t* pdu, std::size_t len)
{
    if (len < kAddressedPdu) return nullptr;
    for (const auto& row : kFunctionNames)
        if (row.code == pdu[0]) return &row;
    return nullptr;
}

// "read registers 0..19", "write register 26", "function 43".
std::string DescribeRequest(const std::uint8_t* pdu, std::size_t len)
{
    if (len < 1) return "empty request";
    const FunctionName* row = NameOf(pdu, len);
    if (!row) return "function " + std::to_string(pdu[0]);
    // Slave 0 is a filler, as only the address and count are used here.
    const Request r = RequestOf(0, pdu, len);
    if (!row->range) return std::string(row->name) + " " + std::to_string(r.address);
    return std::string(row->name) + " " + std::to_string(r.address) + ".." + std::to_string(r.address + r.count - 1);
}

std::string DescribeFault(const FaultSpec& f, int wrong_slave)
{
    switch (f.kind) {
    case FaultKind::NoAnswer:
        return "no answer";
    case FaultKind::Exception:
        return "exception " + std::to_string(f.code);
    case FaultKind::Delay:
        return "answer delayed " + std::to_string(f.delay_ms) + " ms";
    case FaultKind::BadCrc:
        return "answer with a bad CRC";
    case FaultKind::Short:
        return "answer cut short by " + std::to_string(kShortCutBytes) + " bytes";
    case FaultKind::WrongSlave:
        return "answer as slave " + std::to_string(wrong_slave);
    }
    return "?";
}

}  // namespace

// Fills in as much as the bytes allow: an empty PDU sets the slave alone, an unlisted or cut-off
// one the slave and function, and the other fields keep their defaults.
Request RequestOf(int slave, const std::uint8_t* pdu, std::size_t len)
{
    Request r;
    r.slave = slave;
    if (len < 1) return r;
    r.function = pdu[0];
    const FunctionName* row = NameOf(pdu, len);
    if (!row) return r;
    // Modbus sends the high byte first: 0x01 0x2C is address 300.
    r.address = (pdu[1] << 8) | pdu[2];
    r.count = row->range ? (pdu[3] << 8) | pdu[4] : 1;
    return r;
}

// The unit's own faults go before the line's, and within a list the first that applies wins, so
// order matters. The result points into the caller's vector and lasts only as long as that vector
// is unchanged.
const FaultSpec* PickFault(const std::vector<FaultSpec>& unit, const std::vector<FaultSpec>& line, std::uint64_t number,
                           double seconds)
{
    for (const auto* list : {&unit, &line})
        for (const auto& f : *list)
            if (f.Applies(number, seconds)) return &f;
    return nullptr;
}

void CutShort(const FaultSpec& fault, std::vector<std::uint8_t>& answer)
{
    if (fault.kind == FaultKind::Short)
        answer.resize(answer.size() > kShortCutBytes ? answer.size() - kShortCutBytes : 0);
}

std::string DescribeFrame(const std::vector<std::uint8_t>& frame, std::size_t header)
{
    if (frame.size() <= header) return "too short to address a unit";
    const std::uint8_t slave = frame[header - 1];
    return "to slave " + std::to_string(slave) + (slave == 0 ? " (broadcast)" : "") + ": " +
           DescribeRequest(frame.data() + header, frame.size() - header);
}

std::string DescribeFaultPlayed(int slave, std::uint64_t number, const std::uint8_t* pdu, std::size_t len,
                                const FaultSpec& fault, int wrong_slave)
{
    return "slave " + std::to_string(slave) + ": request " + std::to_string(number) + " (" + DescribeRequest(pdu, len) +
           "): " + DescribeFault(fault, wrong_slave) + " (fault)";
}

}  // namespace kelvra_sim
