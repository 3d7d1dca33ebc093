#include "aircon/orvane_kelvra.h"

#include <cstring>
#include <stdexcept>

namespace {

// The four reads of one poll cycle, in order; request_state holds the number
// (1 to 4) of the step whose answer is outstanding. Registers 30 to 46 and
// inputs outside 34 to 98 carry nothing the record keeps, so they are skipped.
struct PollStep {
    SPModbus::tab_type table;
    int start;
    int count;
    std::size_t record_offset;
};

using kelvra::unit::kRegisterBlocks;

// The register blocks in the description's order, then the input block.
constexpr PollStep kPollSteps[] = {
    {SPModbus::TAB_REGISTERS, kRegisterBlocks[0].first, kRegisterBlocks[0].count, kRegisterBlocks[0].offset},
    {SPModbus::TAB_REGISTERS, kRegisterBlocks[1].first, kRegisterBlocks[1].count, kRegisterBlocks[1].offset},
    {SPModbus::TAB_REGISTERS, kRegisterBlocks[2].first, kRegisterBlocks[2].count, kRegisterBlocks[2].offset},
    {SPModbus::TAB_BITS, kelvra::unit::kFirstInput, kelvra::unit::kInputCount, kelvra::unit::kInputsOffset},
};
constexpr int kPollStepCount = static_cast<int>(sizeof kPollSteps / sizeof kPollSteps[0]);
static_assert(kPollStepCount == static_cast<int>(kelvra::unit::kRegisterBlockCount) + 1,
              "a read per register block, then the inputs");

// The unit's serial line runs at 9600 bit/s unless the host's settings say
// otherwise.
constexpr int kDefaultBaudRate = 9600;

}  // namespace

OrvaneKelvra::OrvaneKelvra() : write_value(0)
{
    device_type_ = "orvane_kelvra";
    baud_rate = kDefaultBaudRate;
    serial_flag = 1;
}

OrvaneKelvra::~OrvaneKelvra() = default;

float OrvaneKelvra::Get_Value(unsigned int data_id, const std::string& key) const
{
    (void)data_id;
    (void)key;
    throw std::out_of_range("数据未就绪");
}

int OrvaneKelvra::RefreshStatus()
{
    SPModbus::RefreshStatus();
    request_state = 1;
    IssuePollRequest(1);
    return 1;
}

void OrvaneKelvra::IssuePollRequest(int step)
{
    const PollStep& s = kPollSteps[step - 1];
    if (s.table == SPModbus::TAB_REGISTERS)
        modbus_read_registers(s.start, s.count);
    else
        modbus_read_input_bits(s.start, s.count);
}

int OrvaneKelvra::process_payload(SPModbus::tab_type type, unsigned int count)
{
    // Answers are matched by step, table kind and count alone; anything else
    // (a late answer, one cut short by a command) is dropped and the cycle
    // rests until the host's next RefreshStatus.
    const int step = request_state;
    if (step < 1 || step > kPollStepCount) return 1;
    const PollStep& s = kPollSteps[step - 1];
    if (type != s.table || count != static_cast<unsigned int>(s.count)) return 1;

    if (s.table == SPModbus::TAB_REGISTERS)
        std::memcpy(RecordBytes() + s.record_offset, tab_registers,
                    static_cast<std::size_t>(s.count) * sizeof tab_registers[0]);
    else
        std::memcpy(RecordBytes() + s.record_offset, tab_bits, static_cast<std::size_t>(s.count) * sizeof tab_bits[0]);

    if (step == kPollStepCount) {
        RoundDone();
        return 0;
    }
    request_state = step + 1;
    IssuePollRequest(step + 1);
    return 1;
}
