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
    unsigned int count;
    std::size_t record_offset;
};

constexpr PollStep kPollSteps[] = {
    {SPModbus::TAB_REGISTERS, 0, 20, offsetof(OrvaneKelvra_Data_t, reg_0_19)},
    {SPModbus::TAB_REGISTERS, 20, 10, offsetof(OrvaneKelvra_Data_t, reg_20_29)},
    {SPModbus::TAB_REGISTERS, 47, 7, offsetof(OrvaneKelvra_Data_t, reg_47_53)},
    {SPModbus::TAB_BITS, 34, 65, offsetof(OrvaneKelvra_Data_t, di_34_98)},
};
constexpr int kPollStepCount = static_cast<int>(sizeof kPollSteps / sizeof kPollSteps[0]);

static_assert(kPollSteps[0].count * 2 == sizeof(OrvaneKelvra_Data_t::reg_0_19), "step 1 fills registers 0..19");
static_assert(kPollSteps[1].count * 2 == sizeof(OrvaneKelvra_Data_t::reg_20_29), "step 2 fills registers 20..29");
static_assert(kPollSteps[2].count * 2 == sizeof(OrvaneKelvra_Data_t::reg_47_53), "step 3 fills registers 47..53");
static_assert(kPollSteps[3].count == sizeof(OrvaneKelvra_Data_t::di_34_98), "step 4 fills inputs 34..98");
static_assert(kPollSteps[3].start == orvane::kFirstRecordInput, "the input block starts at input 34");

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
        modbus_read_registers(s.start, static_cast<int>(s.count));
    else
        modbus_read_input_bits(s.start, static_cast<int>(s.count));
}

int OrvaneKelvra::process_payload(SPModbus::tab_type type, unsigned int count)
{
    // Answers are matched by step, table kind and count alone; anything else
    // (a late answer, one cut short by a command) is dropped and the cycle
    // rests until the host's next RefreshStatus.
    const int step = request_state;
    if (step < 1 || step > kPollStepCount) return 1;
    const PollStep& s = kPollSteps[step - 1];
    if (type != s.table || count != s.count) return 1;

    if (s.table == SPModbus::TAB_REGISTERS)
        std::memcpy(RecordBytes() + s.record_offset, tab_registers, s.count * sizeof tab_registers[0]);
    else
        std::memcpy(RecordBytes() + s.record_offset, tab_bits, s.count * sizeof tab_bits[0]);

    if (step == kPollStepCount) {
        RoundDone();
        return 0;
    }
    request_state = step + 1;
    IssuePollRequest(step + 1);
    return 1;
}
