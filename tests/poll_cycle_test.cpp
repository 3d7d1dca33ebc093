// The four reads of a poll cycle: the requests, the record bytes each answer
// fills, the answers that fit no step, and how commands and restarts cut a
// cycle short.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace orvane_test {
namespace {

// One row for each step of the cycle. start and count are the arguments of the read request, and
// count must also match the answer. bytes is the size in the record: a register takes two bytes
// (20 registers, 40 bytes), an input one (65 inputs, 65 bytes).
struct Block {
    SPModbus::tab_type type;
    int start;
    unsigned count;
    std::size_t offset;  // where the block lies in the record
    std::size_t bytes;
    const char* request;
};

// Index 0 is step 1.
const Block kBlocks[4] = {
    {SPModbus::TAB_REGISTERS, 0, 20, kRegs0Offset, 40, "modbus_read_registers"},
    {SPModbus::TAB_REGISTERS, 20, 10, kRegs20Offset, 20, "modbus_read_registers"},
    {SPModbus::TAB_REGISTERS, 47, 7, kRegs47Offset, 14, "modbus_read_registers"},
    {SPModbus::TAB_BITS, 34, 65, kInputsOffset, 65, "modbus_read_input_bits"},
};

// Steps count from 1 as request_state does, so step must be 1 to 4; there is no range check.
const Block& BlockOf(int step) { return kBlocks[step - 1]; }

// Two recognisable fillings of every block; no byte of one equals the same
// byte of the other, so any byte taken from the wrong answer shows.
constexpr std::uint8_t kPatternA = 0xA0;
constexpr std::uint8_t kPatternB = 0x30;

// What the host leaves in its tables behind an answer, so that a copy that
// runs past the answer shows in the record.
constexpr std::uint16_t kRegisterSentinel = 0xEEEE;
constexpr std::uint8_t kBitSentinel = 0xEE;

// The pattern goes in the high byte, the step and position in the low one. For step 2, i = 0 and
// pattern 0xA0 the low byte is 64 + 0 + 1 = 0x41, giving 0xA041. The low bytes run 33 to 52, 65 to
// 74 and 97 to 103 for steps 1 to 3, so no two registers of a cycle are alike.
std::vector<std::uint16_t> RegisterValues(int step, std::uint8_t pattern, unsigned count)
{
    std::vector<std::uint16_t> v;
    for (unsigned i = 0; i < count; ++i)
        v.push_back(static_cast<std::uint16_t>((pattern << 8) | ((step << 5) + i + 1)));
    return v;
}

// The low digit repeats every 16 inputs, so pattern + 15 stays within the pattern's high digit:
// 0xA0 to 0xAF, then 0xA0 again. Neither pattern can produce the sentinel 0xEE.
std::vector<std::uint8_t> InputValues(std::uint8_t pattern, unsigned count)
{
    std::vector<std::uint8_t> v;
    for (unsigned i = 0; i < count; ++i) v.push_back(static_cast<std::uint8_t>(pattern + (i % 16)));
    return v;
}

// The record bytes that block `step` holds after an answer in `pattern`: the
// registers exactly as the host's table holds them.
std::vector<unsigned char> BlockBytes(int step, std::uint8_t pattern)
{
    const Block& b = BlockOf(step);
    std::vector<unsigned char> bytes(b.bytes);
    if (b.type == SPModbus::TAB_REGISTERS) {
        const auto values = RegisterValues(step, pattern, b.count);
        // A raw copy keeps the machine's byte order: on a little-endian host 0xA021 lies as 21 A0.
        // A driver that swapped the bytes would fail the comparison.
        std::memcpy(bytes.data(), values.data(), b.bytes);
    } else {
        bytes = InputValues(pattern, b.count);
    }
    return bytes;
}

// Overwrites in place and does not grow the record, which must already reach the end of the block.
void PutBlock(std::vector<unsigned char>& record, int step, std::uint8_t pattern)
{
    const auto bytes = BlockBytes(step, pattern);
    std::copy(bytes.begin(), bytes.end(), record.begin() + static_cast<std::ptrdiff_t>(BlockOf(step).offset));
}

// The record after a whole cycle in `pattern`, up to the stamp, which is the
// clock's and not the cycle's.
std::vector<unsigned char> CycleRecord(std::uint8_t pattern, std::uint32_t data_id)
{
    // Starting from zeros also checks the bytes that belong to no block: anything the driver
    // leaves there other than zero fails the comparison.
    std::vector<unsigned char> record(kStampOffset, 0);
    std::memcpy(record.data() + kDataIdOffset, &data_id, sizeof data_id);
    for (int step = 1; step <= 4; ++step) PutBlock(record, step, pattern);
    return record;
}

std::vector<unsigned char> UpToStamp(const std::vector<unsigned char>& record)
{
    // A record that is too short comes back whole. Its length then differs from the expected one
    // and the comparison fails, instead of the copy reading past the end.
    if (record.size() < kStampOffset) return record;
    return std::vector<unsigned char>(record.begin(), record.begin() + kStampOffset);
}

// Gives the two raw bytes in machine order, as a string with a set length so that a zero byte
// survives. On a little-endian host 25 becomes 19 00. The value 6554 fits in 16 bits itself, but
// ten times it, 65540, is above 65535.
std::string Bytes(std::uint16_t v)
{
    std::string s(2, '\0');
    std::memcpy(&s[0], &v, 2);
    return s;
}

// A command as the host passes it, with the request_state it leaves behind
// (-1: request_state untouched).
struct Command {
    const char* name;
    int code;
    std::string in;
    // -1 means the length of `in`, which Issue works out; zero or more is passed on as it stands.
    int in_len;
    int state_after;
};

// Commands that claim request_state, so a cycle under way is cut short.
const std::vector<Command> kClaimingCommands = {
    {"stop", 100, "", 0, 100},
    {"start", 102, "", 0, 102},
    {"set point 26", 106, Bytes(25), 2, 106},
    {"set point 29", 110, Bytes(25), 2, 110},
    {"json set point", 310, R"({"signal_id":"6016A2101001","SetValue":"21"})", -1, 106},
    {"json coil off", 320, R"({"signal_id":"140800280010"})", -1, 100},
    {"json coil on", 320, R"({"signal_id":"140800300010"})", -1, 102},
    {"json coil, unknown signal", 320, R"({"signal_id":"nothing"})", -1, 320},
    {"json coil, text that does not parse", 320, "{", -1, 320},
};

// Commands that leave request_state alone, so a cycle goes on.
const std::vector<Command> kPassingCommands = {
    {"unhandled code", 999, "", 0, -1},
    {"set point with a one-byte argument", 106, std::string(1, '\x19'), 1, -1},
    {"set point with a three-byte argument", 110, std::string(3, '\x19'), 3, -1},
    {"tenfold beyond 16 bits", 106, Bytes(6554), 2, -1},
    {"json set point, unknown signal", 310, R"({"signal_id":"nothing","SetValue":"21"})", -1, -1},
    {"json set point without a value", 310, R"({"signal_id":"150800310010"})", -1, -1},
    {"json set point, text that does not parse", 310, "{", -1, -1},
};

// Plays the host's side of a cycle: RefreshStatus issues the first request, and AnswerStep fills
// the device's tables and calls process_payload, which issues the next one. Tests check
// request_state, the calls the host recorded and the published record.
class PollCycle : public DriverTest {
protected:
    // The host fills the whole table (the answer first, then the sentinel)
    // and hands over `count` values.
    int AnswerStep(int step, std::uint8_t pattern)
    {
        const Block& b = BlockOf(step);
        if (b.type == SPModbus::TAB_REGISTERS) {
            // The whole table is overwritten first, so a copy that runs past the answer picks up
            // the sentinel and not plausible values left from an earlier step.
            std::fill(std::begin(dev().tab_registers), std::end(dev().tab_registers), kRegisterSentinel);
            const auto values = RegisterValues(step, pattern, b.count);
            std::copy(values.begin(), values.end(), dev().tab_registers);
        } else {
            std::fill(std::begin(dev().tab_bits), std::end(dev().tab_bits), kBitSentinel);
            const auto values = InputValues(pattern, b.count);
            std::copy(values.begin(), values.end(), dev().tab_bits);
        }
        // The driver returns 1 both when it takes an answer of steps 1 to 3 and when it drops one,
        // and 0 when a step-4 answer completes the record. A 1 alone therefore does not show that
        // the answer was used.
        return dev().process_payload(b.type, b.count);
    }

    // Results are not checked here, so a test that depends on the cycle must look at what was
    // published.
    void WholeCycle(std::uint8_t pattern)
    {
        dev().RefreshStatus();
        for (int step = 1; step <= 4; ++step) AnswerStep(step, pattern);
    }

    // Stores `data_id` in the record, as the host's configuration does.
    void SetDataId(std::uint32_t data_id)
    {
        // The member has to be set before InitSetting, which brings it into the record. The
        // configuration itself is an empty object.
        dev().data_id_ = data_id;
        dev().InitSetting(Json::Value(Json::objectValue));
        // Forget what the configuration call recorded, so that later counts and indexes cover the
        // cycle alone.
        hostsim::host().calls.clear();
    }

    // An empty argument is passed as a null pointer, as the plain stop and start commands do with
    // length 0. The count in `written` is not looked at.
    int Issue(const Command& c)
    {
        int written = 0;
        const int len = c.in_len >= 0 ? c.in_len : static_cast<int>(c.in.size());
        return dev().DeviceIoControl(c.code, c.in.empty() ? nullptr : c.in.data(), len, nullptr, 0, written);
    }

    // A new driver whose cycle waits for the answer of step `pending`, then
    // the command.
    void IssueWhileStepPending(const Command& command, int pending)
    {
        FreshDriver();
        dev().RefreshStatus();
        // A failed ASSERT leaves only this helper and not the test that called it, so callers must
        // check HasFatalFailure afterwards.
        for (int step = 1; step < pending; ++step) ASSERT_EQ(1, AnswerStep(step, kPatternA));
        Issue(command);
    }

    // The record as it stands, seen by publishing it: only the step-4 answer
    // publishes, so the host's member is set to that step and the answer
    // refills block 4 with `inputs_pattern`.
    std::vector<unsigned char> PublishNow(std::uint8_t inputs_pattern)
    {
        dev().request_state = 4;
        // Earlier cycles may have published already, so the check is for exactly one more and not
        // for a total.
        const std::size_t before = Calls("SendSP").size();
        EXPECT_EQ(0, AnswerStep(4, inputs_pattern));
        EXPECT_EQ(before + 1, Calls("SendSP").size());
        return UpToStamp(LastPublished());
    }

    // `first` is a CallCount taken before the action under test; the result names the calls made
    // since then, in order.
    std::vector<std::string> OpsSince(std::size_t first) const
    {
        const auto ops = hostsim::host().Ops();
        return std::vector<std::string>(ops.begin() + static_cast<std::ptrdiff_t>(first), ops.end());
    }

    static std::size_t CallCount() { return hostsim::host().calls.size(); }
};

TEST_F(PollCycle, RefreshStatusStartsAtStepOneFromAnyState)
{
    // Covers a new or waiting driver, each state a command can leave, and -1, which is no step at
    // all. None of them may suppress the first request or add another one.
    for (int state : {0, 1, 2, 3, 4, 100, 102, 106, 110, 320, -1}) {
        SCOPED_TRACE("request_state before: " + std::to_string(state));
        FreshDriver();
        dev().request_state = state;
        EXPECT_EQ(1, dev().RefreshStatus());
        EXPECT_EQ(1, dev().request_state);
        EXPECT_EQ((std::vector<std::string>{"RefreshStatus", "modbus_read_registers"}), hostsim::host().Ops());
        const auto reads = Calls("modbus_read_registers");
        ASSERT_EQ(1u, reads.size());
        EXPECT_EQ((std::vector<long long>{0, 20}), reads[0].ints);
        for (const auto& c : hostsim::host().calls) EXPECT_EQ(driver_.get(), c.device);
    }
}

TEST_F(PollCycle, WholeCycleReadsTheFourBlocksInOrderAndPublishesOnce)
{
    // 258 is 0x0102, so its two low bytes differ and a swapped or shortened copy of the id shows.
    SetDataId(258);
    dev().RefreshStatus();
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE("answer of step " + std::to_string(step));
        const std::size_t before = CallCount();
        const int result = AnswerStep(step, kPatternA);
        const auto ops = OpsSince(before);
        // Each of the first three answers must cause exactly one call, the next block's request.
        // For step 1 that is registers 20 to 29, sent with request_state already 2.
        if (step < 4) {
            EXPECT_EQ(1, result);
            EXPECT_EQ(step + 1, dev().request_state);
            const Block& next = BlockOf(step + 1);
            ASSERT_EQ(std::vector<std::string>{next.request}, ops);
            EXPECT_EQ((std::vector<long long>{next.start, next.count}), hostsim::host().calls.back().ints);
            EXPECT_TRUE(Calls("SendSP").empty());
        } else {
            EXPECT_EQ(0, result);
            EXPECT_EQ(4, dev().request_state);
            // Publishing and saving are expected here, so other calls are allowed; only a further
            // read would mean that the cycle had started again by itself.
            for (const std::string& op : ops) {
                EXPECT_NE("modbus_read_registers", op);
                EXPECT_NE("modbus_read_input_bits", op);
            }
        }
    }

    std::vector<std::string> reads;
    std::vector<std::vector<long long>> args;
    // Goes through the whole recording, because the loop above does not see the first request,
    // which RefreshStatus sends before any answer.
    for (const auto& c : hostsim::host().calls) {
        if (c.op == "modbus_read_registers" || c.op == "modbus_read_input_bits") {
            reads.push_back(c.op);
            args.push_back(c.ints);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"modbus_read_registers", "modbus_read_registers", "modbus_read_registers",
                                        "modbus_read_input_bits"}),
              reads);
    EXPECT_EQ((std::vector<std::vector<long long>>{{0, 20}, {20, 10}, {47, 7}, {34, 65}}), args);

    const auto sent = Calls("SendSP");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ((std::vector<long long>{5314, 150}), sent[0].ints);
    ASSERT_EQ(kRecordSize, sent[0].bytes.size());
    EXPECT_EQ(CycleRecord(kPatternA, 258), UpToStamp(sent[0].bytes));
    const auto saved = Calls("SaveDeviceHistory");
    ASSERT_EQ(1u, saved.size());
    // The stamp is left out of the comparison with the expected record, but here all bytes count:
    // the saved record must carry the same stamp as the published one.
    EXPECT_EQ(sent[0].bytes, saved[0].bytes);
}

// A host may perform a request as soon as it is issued, so each request must
// find request_state already at its own step.
class StateAtRequest : public hostsim::Transport {
public:
    // Notes request_state at the moment of the request. If the driver moved on only afterwards, a
    // host answering at once would have its answer matched against the previous step and dropped.
    void read_registers(SPModbus& device, int, int) override { states.push_back(device.request_state); }
    void read_input_bits(SPModbus& device, int, int) override { states.push_back(device.request_state); }
    void write_register(SPModbus&, int, int) override {}
    void write_bit(SPModbus&, int, int) override {}
    std::vector<int> states;
};

TEST_F(PollCycle, EachRequestGoesOutWithItsStepAlreadySet)
{
    StateAtRequest transport;
    hostsim::host().transport = &transport;
    WholeCycle(kPatternA);
    // The transport lives on this test's stack, so the host must let go of it before the test
    // returns.
    hostsim::host().transport = nullptr;
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), transport.states);
}

// The four bytes of the id all differ, so any of them lost or moved by the second cycle shows. A
// block left over from the first cycle would still carry pattern A.
TEST_F(PollCycle, NextCycleReplacesEveryBlockButNotTheDataId)
{
    SetDataId(0x01020304);
    WholeCycle(kPatternA);
    WholeCycle(kPatternB);
    const auto sent = Calls("SendSP");
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(CycleRecord(kPatternA, 0x01020304), UpToStamp(sent[0].bytes));
    EXPECT_EQ(CycleRecord(kPatternB, 0x01020304), UpToStamp(sent[1].bytes));
}

TEST_F(PollCycle, EachAnswerWritesItsOwnBlockAndNothingElse)
{
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE("step " + std::to_string(step) + " answered with the second pattern");
        FreshDriver();
        SetDataId(258);
        WholeCycle(kPatternA);

        // The earlier steps refill their blocks with the bytes they hold.
        dev().RefreshStatus();
        for (int earlier = 1; earlier < step; ++earlier) ASSERT_EQ(1, AnswerStep(earlier, kPatternA));

        std::vector<unsigned char> expected = CycleRecord(kPatternA, 258);
        // Only this block may differ from the first cycle's record, so a write that strays into a
        // neighbouring block fails the comparison.
        PutBlock(expected, step, kPatternB);
        if (step < 4) {
            ASSERT_EQ(1, AnswerStep(step, kPatternB));
            // Steps 1 to 3 publish nothing themselves, so the record is made visible by a forced
            // step-4 answer. It uses pattern A, which block 4 already holds, and so changes
            // nothing else.
            EXPECT_EQ(expected, PublishNow(kPatternA));
        } else {
            ASSERT_EQ(0, AnswerStep(step, kPatternB));
            EXPECT_EQ(expected, UpToStamp(LastPublished()));
        }
        EXPECT_EQ(2u, Calls("SendSP").size());
    }
}

TEST_F(PollCycle, AnswersThatFitNoStepAreDropped)
{
    // Where the driver stands when the answer comes: 0 a new driver, 1 to 4
    // the step pending in a second cycle, 5 right after a completed cycle.
    struct Case {
        const char* name;
        int stands_at;
        // This is the request_state to be left behind, not a command code: 320 picks the first
        // entry that ends in 320, the coil command with an unknown signal.
        int command;  // issued after reaching `stands_at`; 0: none
        SPModbus::tab_type type;
        unsigned count;
    };
    const auto R = SPModbus::TAB_REGISTERS;
    const auto B = SPModbus::TAB_BITS;
    const std::vector<Case> cases = {
        {"step 1, one register short", 1, 0, R, 19},
        {"step 1, one register too many", 1, 0, R, 21},
        {"step 1, twenty inputs", 1, 0, B, 20},
        {"step 1, answer of step 2", 1, 0, R, 10},
        {"step 1, answer of step 4", 1, 0, B, 65},
        {"step 1, empty answer", 1, 0, R, 0},
        {"step 1, count beyond 32 bits", 1, 0, R, 0xFFFFFFFFu},
        {"step 2, answer of step 4", 2, 0, B, 65},
        {"step 2, answer of step 1", 2, 0, R, 20},
        {"step 2, answer of step 3", 2, 0, R, 7},
        {"step 2, ten inputs", 2, 0, B, 10},
        {"step 3, answer of step 2", 3, 0, R, 10},
        {"step 3, seven inputs", 3, 0, B, 7},
        {"step 3, eight registers", 3, 0, R, 8},
        {"step 4, 65 registers", 4, 0, R, 65},
        {"step 4, 64 inputs", 4, 0, B, 64},
        {"step 4, 66 inputs", 4, 0, B, 66},
        {"step 4, answer of step 1", 4, 0, R, 20},
        {"completed cycle, answer of step 1", 5, 0, R, 20},
        {"completed cycle, answer of step 3", 5, 0, R, 7},
        {"new driver, answer of step 1", 0, 0, R, 20},
        {"new driver, answer of step 4", 0, 0, B, 65},
        {"after command 100, answer of step 1", 1, 100, R, 20},
        {"after command 102, answer of step 2", 2, 102, R, 10},
        {"after command 106, answer of step 3", 3, 106, R, 7},
        {"after command 110, answer of step 4", 4, 110, B, 65},
        {"after command 320, answer of step 4", 4, 320, B, 65},
        {"after command 320, answer of step 1", 1, 320, R, 20},
    };
    // The first command that leaves request_state at `state`.
    const auto command_leaving = [](int state) {
        // The result is used without a check for end(), so each non-zero command in the cases
        // needs an entry in kClaimingCommands with that state_after.
        return *std::find_if(kClaimingCommands.begin(), kClaimingCommands.end(),
                             [state](const Command& c) { return c.state_after == state; });
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshDriver();
        // A new driver's record is still zero, but PublishNow fills block 4 in order to show it,
        // so that block is expected in pattern A even here.
        std::vector<unsigned char> baseline(kStampOffset, 0);
        PutBlock(baseline, 4, kPatternA);
        if (c.stands_at > 0) {
            WholeCycle(kPatternA);
            baseline = CycleRecord(kPatternA, 0);
        }
        // A case at 5 skips this and stays where the completed cycle left it, with request_state
        // at 4.
        if (c.stands_at >= 1 && c.stands_at <= 4) {
            dev().RefreshStatus();
            for (int step = 1; step < c.stands_at; ++step) ASSERT_EQ(1, AnswerStep(step, kPatternA));
        }
        if (c.command != 0) Issue(command_leaving(c.command));
        const int state = dev().request_state;
        hostsim::host().calls.clear();

        // Neither value occurs in the patterns or the sentinels, so even one byte copied from a
        // dropped answer changes the record.
        std::fill(std::begin(dev().tab_registers), std::end(dev().tab_registers), std::uint16_t{0xB1B2});
        std::fill(std::begin(dev().tab_bits), std::end(dev().tab_bits), std::uint8_t{0xB3});
        EXPECT_EQ(1, dev().process_payload(c.type, c.count));
        EXPECT_EQ(state, dev().request_state);
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(hostsim::host().calls.empty()) << "first call: " << hostsim::host().calls.front().op;

        EXPECT_EQ(baseline, PublishNow(kPatternA)) << "the dropped answer reached the record";
    }
}

// Publishing does not close step 4. A second answer of 65 inputs is taken as well and sends a
// record with the new inputs and the old registers.
TEST_F(PollCycle, CompletedCycleStaysAtStepFourAndTakesAnotherInputAnswer)
{
    WholeCycle(kPatternA);
    ASSERT_EQ(4, dev().request_state);
    const std::size_t before = CallCount();

    EXPECT_EQ(0, AnswerStep(4, kPatternB));
    EXPECT_EQ(4, dev().request_state);
    for (const std::string& op : OpsSince(before)) {
        EXPECT_NE("modbus_read_registers", op);
        EXPECT_NE("modbus_read_input_bits", op);
    }
    const auto sent = Calls("SendSP");
    ASSERT_EQ(2u, sent.size());
    std::vector<unsigned char> expected = CycleRecord(kPatternA, 0);
    PutBlock(expected, 4, kPatternB);
    EXPECT_EQ(expected, UpToStamp(sent[1].bytes));
    EXPECT_EQ(2u, Calls("SaveDeviceHistory").size());
}

// An answer is matched by type and count alone; nothing ties it to a particular request. Any 20
// registers that arrive while step 1 is pending are therefore taken as its answer.
TEST_F(PollCycle, LateFirstAnswerAfterRestartCountsForTheNewCycle)
{
    dev().RefreshStatus();
    // The host gives up on the first request and starts again; the answer to
    // the first request then arrives, followed by the answer to the second.
    dev().RefreshStatus();
    ASSERT_EQ(2u, Calls("modbus_read_registers").size());

    std::size_t before = CallCount();
    EXPECT_EQ(1, AnswerStep(1, kPatternB));
    EXPECT_EQ(2, dev().request_state);
    ASSERT_EQ(std::vector<std::string>{"modbus_read_registers"}, OpsSince(before));
    EXPECT_EQ((std::vector<long long>{20, 10}), hostsim::host().calls.back().ints);

    before = CallCount();
    // The second answer again has 20 registers, but step 2 waits for 10, so it is dropped and
    // block 1 keeps the late answer's values.
    EXPECT_EQ(1, AnswerStep(1, kPatternA));
    EXPECT_EQ(2, dev().request_state);
    EXPECT_TRUE(OpsSince(before).empty());

    for (int step = 2; step <= 4; ++step) AnswerStep(step, kPatternA);
    std::vector<unsigned char> expected = CycleRecord(kPatternA, 0);
    PutBlock(expected, 1, kPatternB);
    ASSERT_EQ(1u, Calls("SendSP").size());
    EXPECT_EQ(expected, UpToStamp(LastPublished()));
}

TEST_F(PollCycle, RestartInTheMiddleDropsTheOutstandingAnswer)
{
    dev().RefreshStatus();
    AnswerStep(1, kPatternA);
    AnswerStep(2, kPatternA);
    ASSERT_EQ(3, dev().request_state);
    dev().RefreshStatus();
    const std::size_t before = CallCount();
    // Seven registers fit step 3, but after the restart step 1 waits for 20. The old answer
    // neither moves the new cycle on nor sends a request.
    EXPECT_EQ(1, AnswerStep(3, kPatternA));
    EXPECT_EQ(1, dev().request_state);
    EXPECT_TRUE(OpsSince(before).empty());
    EXPECT_TRUE(Calls("SendSP").empty());
}

// Each command is tried at each of the four steps. The claimed value of request_state matches no
// step, so the answer still under way finds nowhere to go.
TEST_F(PollCycle, CommandInTheMiddleStopsTheCycleUntilTheNextRefresh)
{
    for (const Command& command : kClaimingCommands) {
        for (int pending = 1; pending <= 4; ++pending) {
            SCOPED_TRACE(std::string(command.name) + ", step " + std::to_string(pending) + " pending");
            IssueWhileStepPending(command, pending);
            if (HasFatalFailure()) return;
            EXPECT_EQ(command.state_after, dev().request_state);
            // Removes the calls made by the cycle and the command, so that whatever appears next
            // comes from the outstanding answer.
            hostsim::host().calls.clear();

            // The result is 1 even for step 4, which would return 0 if it had been taken and
            // published.
            EXPECT_EQ(1, AnswerStep(pending, kPatternA));
            EXPECT_TRUE(hostsim::host().calls.empty()) << "first call: " << hostsim::host().calls.front().op;
            EXPECT_EQ(command.state_after, dev().request_state);

            dev().RefreshStatus();
            EXPECT_EQ(1, dev().request_state);
            EXPECT_EQ((std::vector<std::string>{"RefreshStatus", "modbus_read_registers"}), hostsim::host().Ops());
            EXPECT_EQ((std::vector<long long>{0, 20}), hostsim::host().calls.back().ints);
            // The new cycle answers in pattern B, so a block still holding pattern A from before
            // the command would show in the record.
            for (int step = 1; step <= 4; ++step) EXPECT_EQ(step < 4 ? 1 : 0, AnswerStep(step, kPatternB));
            ASSERT_EQ(1u, Calls("SendSP").size());
            EXPECT_EQ(CycleRecord(kPatternB, 0), UpToStamp(LastPublished()));
        }
    }
}

TEST_F(PollCycle, CommandThatLeavesTheStepAloneDoesNotStopTheCycle)
{
    for (const Command& command : kPassingCommands) {
        for (int pending = 1; pending <= 4; ++pending) {
            SCOPED_TRACE(std::string(command.name) + ", step " + std::to_string(pending) + " pending");
            IssueWhileStepPending(command, pending);
            if (HasFatalFailure()) return;
            EXPECT_EQ(pending, dev().request_state);
            // Starts at the pending step because the earlier ones were answered before the
            // command. With step 3 pending only 3 and 4 are left, and the record must still be
            // complete.
            for (int step = pending; step <= 4; ++step) EXPECT_EQ(step < 4 ? 1 : 0, AnswerStep(step, kPatternA));
            ASSERT_EQ(1u, Calls("SendSP").size());
            EXPECT_EQ(CycleRecord(kPatternA, 0), UpToStamp(LastPublished()));
        }
    }
}

}  // namespace
}  // namespace orvane_test
