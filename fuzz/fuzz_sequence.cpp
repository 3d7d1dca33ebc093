// A driver's life as the host may lead it: poll cycles with answers that fit
// or do not, commands in the middle of them, cached records of any length,
// configurations that change the mode, threshold rules piling up. After
// every event the harness checks what the host has seen against a small
// model of the record and the poll steps.
//
// Input: a series of events, each an opcode byte (taken modulo 10) and its
// operands; bytes past the end read as 0.
//   0 RefreshStatus
//   1 answer of the step that is pending (20 registers when none is), its
//     values from the input: 2 bytes per register, 1 per input
//   2 answer of any kind and count: [kind: bit 0 set = registers]
//     [count: byte, 0xFF = the next 4 bytes], then the values
//   3 command: [code index, 0xFF = the next 4 bytes] [length L] [L bytes]
//     [out_len, signed byte, at most 16]; a length of 0 passes a null `in`
//   4 cached record: [form: 0 150 bytes, 1 a null pointer with 150, 2 [L]
//     bytes, 3 a negative length, 4 150 bytes as text, 5 [L] bytes as text]
//     then the bytes
//   5 InitSetting of configuration [index] from kModeCases
//   6 InitSetting of a JSON text: [length L] [L bytes]
//   7 the host's Init with data id [4 bytes]
//   8 [n] threshold rules (n % 8) added to pending_rules
//   9 [bits] the host's check results: bit 0 CheckAOReport of "ai_1", bit 1
//     the batch check, bit 2 "ai_1" gets a value, bit 3 ao_keys is emptied
#include <algorithm>
#include <array>
#include <climits>

#include "harness.h"

namespace {

using namespace orvane_fuzz;

constexpr std::size_t kRecordSize = 150;
constexpr std::size_t kStampOffset = 143;
constexpr int kAlarmPoints = 29;
constexpr int kUnchanged = -1;  // the configuration leaves the mode as it was
constexpr int kUnknown = -2;    // the harness does not know the mode's class

// The unit's poll cycle as the host sees it on the line.
struct PollStep {
    SPModbus::tab_type kind;
    int start;
    unsigned count;
    std::size_t record_offset;
};
constexpr PollStep kSteps[] = {
    {SPModbus::TAB_REGISTERS, 0, 20, 4},
    {SPModbus::TAB_REGISTERS, 20, 10, 44},
    {SPModbus::TAB_REGISTERS, 47, 7, 64},
    {SPModbus::TAB_BITS, 34, 65, 78},
};

// Configurations and the number of alarm calls per cycle they lead to:
// modes 1, 2 and 3 report none, every other mode all 29. The mode is the
// leading whole number of the member's text, saturated; JSON numbers are
// read through their text as well.
struct ModeCase {
    const char* json;
    int alarms;
};
const ModeCase kModeCases[] = {
    {R"({"appSetting":{"b_mode":"0"}})", kAlarmPoints},
    {R"({"appSetting":{"b_mode":"1"}})", 0},
    {R"({"appSetting":{"b_mode":"2"}})", 0},
    {R"({"appSetting":{"b_mode":"3"}})", 0},
    {R"({"appSetting":{"b_mode":"4"}})", kAlarmPoints},
    {R"({"appSetting":{"b_mode":"-1"}})", kAlarmPoints},
    {R"({"appSetting":{"b_mode":"-3"}})", kAlarmPoints},
    {R"({"appSetting":{"b_mode":" \t3"}})", 0},
    {R"({"appSetting":{"b_mode":"+2"}})", 0},
    {R"({"appSetting":{"b_mode":"0003"}})", 0},
    {R"({"appSetting":{"b_mode":"3abc"}})", 0},
    {R"({"appSetting":{"b_mode":"2.9"}})", 0},
    {R"({"appSetting":{"b_mode":"abc"}})", kAlarmPoints},
    {R"({"appSetting":{"b_mode":""}})", kAlarmPoints},
    {R"({"appSetting":{"b_mode":"99999999999"}})", kAlarmPoints},
    {R"({"appSetting":{"b_mode":"-99999999999"}})", kAlarmPoints},
    {R"({"appSetting":{"b_mode":"4294967297"}})", kAlarmPoints},
    {R"({"appSetting":{"b_mode":"\uFF13"}})", kAlarmPoints},
    {R"({"appSetting":{"b_mode":3}})", 0},
    {R"({"appSetting":{"b_mode":3.7}})", 0},
    {R"({"appSetting":{"b_mode":-0.5}})", kAlarmPoints},
    {R"({"appSetting":{"b_mode":1e300}})", 0},
    {R"({"appSetting":{"b_mode":true}})", kAlarmPoints},
    {R"({"appSetting":{"b_mode":18446744073709551615}})", kAlarmPoints},
    {R"({"appSetting":{"b_mode":null}})", kUnchanged},
    {R"({"appSetting":{"b_mode":["3"]}})", kUnchanged},
    {R"({"appSetting":{"b_mode":{"v":"3"}}})", kUnchanged},
    {R"({"appSetting":"3"})", kUnchanged},
    {R"({"appSetting":[{"b_mode":"3"}]})", kUnchanged},
    {R"({"appSetting":null})", kUnchanged},
    {R"({})", kUnchanged},
    {R"([{"appSetting":{"b_mode":"0"}}])", kUnchanged},
    {R"("3")", kUnchanged},
    {R"(null)", kUnchanged},
    {R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{"OrvaneKelvra_0":{"SignalName":"x","NMAlarmID":"1","ID":"2","SignalNumber":"3"},"OrvaneKelvra_1":{},"OrvaneKelvra_2":7}})",
     0},
    {R"({"appSetting":{"b_mode":"3"},"thresholdSetting":[1,2]})", 0},
    {R"({"appSetting":{"b_mode":"0"},"thresholdSetting":{"OrvaneKelvra_0":{"ID":null}}})", kAlarmPoints},
    {R"({"thresholdSetting":{"OrvaneKelvra_2":{"SignalName":["a"],"NMAlarmID":{},"ID":"","SignalNumber":5}}})",
     kUnchanged},
};
constexpr std::size_t kModeCaseCount = sizeof kModeCases / sizeof kModeCases[0];

std::vector<Json::Value>& ModeConfigs()
{
    static std::vector<Json::Value> configs;
    return configs;
}

bool StateAllowed(int s)
{
    return (s >= 0 && s <= 4) || s == 100 || s == 102 || s == 106 || s == 110 || s == 320;
}

class Sequence {
public:
    Sequence(const std::uint8_t* data, std::size_t size) : in_(data, size), driver_(FreshDriver()), dev_(*driver_)
    {
        record_.fill(0);
        FUZZ_CHECK(dev_.request_state == 0, "request_state of a new driver is " + Str(dev_.request_state));
    }

    void Run()
    {
        for (event_ = 0; !in_.empty(); ++event_) {
            hostsim::host().calls.clear();
            state_before_ = dev_.request_state;
            const std::uint8_t op = in_.Byte() % 10;
            switch (op) {
            case 0: RefreshStatus(); break;
            case 1: AnswerPendingStep(); break;
            case 2: AnswerAny(); break;
            case 3: Command(); break;
            case 4: CachedRecord(); break;
            case 5: InitSettingCase(); break;
            case 6: InitSettingText(); break;
            case 7: HostInit(); break;
            case 8: AddRules(); break;
            default: CheckResults(); break;
            }
            CheckAfterEvent(op);
        }
    }

private:
    // Names the event for a failure message; `a` and `b` are its numbers.
    auto What(const char* event, long long a = 0, long long b = 0) const
    {
        return LazyWords([event, a, b, n = event_, state = state_before_] {
            return "event " + Str(static_cast<long long>(n)) + " (" + event + " " + Str(a) + ", " + Str(b) +
                   "), request_state before " + Str(state);
        });
    }

    // ---- events ---------------------------------------------------------

    void RefreshStatus()
    {
        const int result = dev_.RefreshStatus();
        const auto ops = hostsim::host().Ops();
        const auto what = What("RefreshStatus");
        FUZZ_CHECK(result == 1 && dev_.request_state == 1, what);
        FUZZ_CHECK(ops == (std::vector<std::string>{"RefreshStatus", "modbus_read_registers"}), what);
        ExpectRead(0, what);
    }

    void AnswerPendingStep()
    {
        const int s = dev_.request_state;
        const PollStep& step = (s >= 1 && s <= 4) ? kSteps[s - 1] : kSteps[0];
        Answer(step.kind, step.count);
    }

    void AnswerAny()
    {
        const auto kind = (in_.Byte() & 1) ? SPModbus::TAB_REGISTERS : SPModbus::TAB_BITS;
        const std::uint8_t count_byte = in_.Byte();
        const unsigned count = count_byte == 0xFF ? in_.U32() : count_byte;
        Answer(kind, count);
    }

    // The host fills its table with what the unit answered, as far as the
    // table reaches, and hands the answer over.
    void Answer(SPModbus::tab_type kind, unsigned count)
    {
        if (kind == SPModbus::TAB_REGISTERS) {
            const unsigned n = std::min<unsigned>(count, SPModbus::kMaxReadRegisters);
            for (unsigned i = 0; i < n; ++i) {
                const unsigned lo = in_.Byte();
                const unsigned hi = in_.Byte();
                dev_.tab_registers[i] = static_cast<std::uint16_t>(lo | (hi << 8));
            }
        } else {
            const unsigned n = std::min<unsigned>(count, SPModbus::kMaxReadBits);
            for (unsigned i = 0; i < n; ++i) dev_.tab_bits[i] = in_.Byte();
        }
        const auto what = What("answer of kind, count", kind, count);

        const int s = state_before_;
        const bool fits = s >= 1 && s <= 4 && kSteps[s - 1].kind == kind && kSteps[s - 1].count == count;
        if (fits) {
            const PollStep& step = kSteps[s - 1];
            const auto* src = kind == SPModbus::TAB_REGISTERS ? reinterpret_cast<const std::uint8_t*>(dev_.tab_registers)
                                                              : dev_.tab_bits;
            const std::size_t bytes = kind == SPModbus::TAB_REGISTERS ? 2 * step.count : step.count;
            std::copy(src, src + bytes, record_.begin() + step.record_offset);
        }

        const int result = dev_.process_payload(kind, count);
        const auto& calls = hostsim::host().calls;
        if (!fits) {
            FUZZ_CHECK(result == 1 && calls.empty() && dev_.request_state == s, what + ": a dropped answer did something");
        } else if (s < 4) {
            FUZZ_CHECK(result == 1 && dev_.request_state == s + 1 && calls.size() == 1, what + ": step not advanced");
            ExpectRead(s, what);
        } else {
            FUZZ_CHECK(result == 0 && dev_.request_state == 4, what + ": the last step did not complete the cycle");
            completing_ = true;
        }
        FUZZ_CHECK(result == 0 || CountOps("SendSP") == 0, what + ": published without completing");
    }

    void Command()
    {
        const std::uint8_t code_byte = in_.Byte();
        const int code = code_byte == 0xFF ? static_cast<int>(in_.U32()) : kCodes[code_byte % kCodeCount];
        const std::vector<std::uint8_t> arg = in_.Bytes(in_.Byte());
        const int out_len = std::min<int>(static_cast<std::int8_t>(in_.Byte()), 16);
        unsigned char out[16] = {};
        int written = -7;
        const int result =
            dev_.DeviceIoControl(code, arg.empty() ? nullptr : arg.data(), static_cast<int>(arg.size()), out, out_len, written);
        const auto what = What("command code, argument bytes", code, static_cast<long long>(arg.size()));
        FUZZ_CHECK(result != -1 || IsJsonCode(code), what + ": -1 for a code without a text");
        FUZZ_CHECK(StateAllowedAfterCommand(code, state_before_, dev_.request_state),
                   what + ": request_state became " + Str(dev_.request_state));
        FUZZ_CHECK(CountOps("modbus_read_registers") + CountOps("modbus_read_input_bits") == 0, what + ": a command polled");
    }

    void CachedRecord()
    {
        const std::uint8_t form = in_.Byte() % 6;
        std::size_t len = kRecordSize;
        if (form == 2 || form == 5) len = in_.Byte();
        std::vector<std::uint8_t> bytes = in_.Bytes(form == 3 ? 0 : len);
        bytes.resize(form == 3 ? 0 : len, 0);

        int result;
        bool taken;
        if (form == 1) {
            result = dev_.LoadFromCache(nullptr, static_cast<int>(kRecordSize));
            taken = false;
        } else if (form == 3) {
            const std::uint8_t some_bytes[kRecordSize] = {};
            result = dev_.LoadFromCache(some_bytes, -static_cast<int>(kRecordSize));
            taken = false;
        } else if (form >= 4) {
            result = dev_.LoadFromCache(std::string(bytes.begin(), bytes.end()));
            taken = bytes.size() == kRecordSize;
        } else {
            result = dev_.LoadFromCache(bytes.data(), static_cast<int>(bytes.size()));
            taken = bytes.size() == kRecordSize;
        }
        const auto what = What("cached record form, length", form, static_cast<long long>(len));
        FUZZ_CHECK(result == (taken ? 1 : 0), what + ": result " + Str(result));
        if (!taken) {
            FUZZ_CHECK(hostsim::host().calls.empty(), what + ": a refused record reached the host");
            return;
        }
        std::copy(bytes.begin(), bytes.begin() + kStampOffset, record_.begin());
        completing_ = true;
    }

    void InitSettingCase()
    {
        const std::size_t index = in_.Byte() % kModeCaseCount;
        ApplyConfig(ModeConfigs()[index], kModeCases[index].alarms, What("configuration case", static_cast<long long>(index)));
    }

    void InitSettingText()
    {
        const std::vector<std::uint8_t> text = in_.Bytes(in_.Byte());
        Json::Value config;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        const char* begin = reinterpret_cast<const char*>(text.data());
        std::string errors;
        bool parsed = false;
        try {
            parsed = reader->parse(begin, begin + text.size(), &config, &errors);
        } catch (const std::exception&) {
            parsed = false;
        }
        // A text the host could not read gives no configuration: an empty one.
        if (!parsed) config = Json::Value();
        ApplyConfig(config, parsed ? kUnknown : kUnchanged, What("configuration text of bytes", static_cast<long long>(text.size())));
    }

    template <typename W>
    void ApplyConfig(const Json::Value& config, int alarms, const W& what)
    {
        const int result = dev_.InitSetting(config);
        const auto& calls = hostsim::host().calls;
        FUZZ_CHECK(calls.size() == 1 && calls[0].op == "InitSetting" && calls[0].config == config,
                   what + ": the base InitSetting was not called once with the configuration");
        FUZZ_CHECK(result == hostsim::host().settings.init_setting_result, what + ": result " + Str(result));
        FUZZ_CHECK(dev_.request_state == state_before_, what + ": request_state changed");
        const std::uint32_t id = dev_.data_id_;
        std::memcpy(record_.data(), &id, sizeof id);
        if (alarms != kUnchanged) alarms_ = alarms;
    }

    void HostInit()
    {
        const std::uint32_t id = in_.U32();
        dev_.Init(std::weak_ptr<SMDController>(), id, Json::Value());
        FUZZ_CHECK(dev_.DataId() == id, What("Init") + ": DataId() is not the host's");
    }

    void AddRules()
    {
        const int n = in_.Byte() % 8;
        for (int i = 0; i < n; ++i) dev_.pending_rules.push_back(rule_value{"rule_" + Str(i), i, 0.5f * i});
        rules_ += n;
    }

    void CheckResults()
    {
        const std::uint8_t bits = in_.Byte();
        auto& settings = hostsim::host().settings;
        settings.ao_report["ai_1"] = bits & 1;
        settings.batch_result = (bits & 2) != 0;
        if (bits & 4) dev_.ao_values["ai_1"] = static_cast<float>(in_.Byte()) - 100.0f;
        dev_.ao_keys = (bits & 8) ? std::vector<std::string>{} : std::vector<std::string>{"ai_1", "ai_2"};
    }

    // ---- what every event must leave ---------------------------------------

    template <typename W>
    void ExpectRead(int step_index, const W& what)
    {
        const PollStep& next = kSteps[step_index];
        const auto& call = hostsim::host().calls.back();
        const char* op = next.kind == SPModbus::TAB_REGISTERS ? "modbus_read_registers" : "modbus_read_input_bits";
        FUZZ_CHECK(call.op == op && call.ints.at(0) == next.start && call.ints.at(1) == static_cast<long long>(next.count),
                   what + ": request " + call.op + " is not step " + Str(step_index + 1) + "'s");
    }

    void CheckAfterEvent(int op)
    {
        const auto what = What("checks after op", op);
        FUZZ_CHECK(StateAllowed(dev_.request_state), what + ": request_state " + Str(dev_.request_state));

        const auto& calls = hostsim::host().calls;
        int sent = 0, alarms = 0, batches = 0, saved = 0;
        for (const auto& c : calls) {
            if (c.op == "SendSP") {
                ++sent;
                FUZZ_CHECK(c.ints.at(0) == 5314 && c.ints.at(1) == static_cast<long long>(kRecordSize) && !c.flag &&
                               c.bytes.size() == kRecordSize,
                           what + ": published under another id or size");
                for (std::size_t i = 0; i < kStampOffset; ++i)
                    FUZZ_CHECK(c.bytes[i] == record_[i], what + ": published byte " + Str(static_cast<long long>(i)) + " is " +
                                                             Str(c.bytes[i]) + ", expected " + Str(record_[i]));
            } else if (c.op == "CheckThresholdBool") {
                ++alarms;
                FUZZ_CHECK(c.ints.at(1) == alarms, what + ": alarm call " + Str(alarms) + " numbered " + Str(c.ints.at(1)));
            } else if (c.op == "DoBatchCheckThreshold") {
                ++batches;
                FUZZ_CHECK(c.rules.size() == static_cast<std::size_t>(rules_),
                           what + ": the batch check saw " + Str(static_cast<long long>(c.rules.size())) + " rules of " + Str(rules_));
            } else if (c.op == "SaveDeviceHistory") {
                ++saved;
            }
        }

        FUZZ_CHECK(sent == (completing_ ? 1 : 0) && batches == sent && saved == sent,
                   what + ": " + Str(sent) + " publications, " + Str(batches) + " batch checks, " + Str(saved) + " saves");
        if (completing_) {
            if (alarms_ == kUnknown) {
                FUZZ_CHECK(alarms == 0 || alarms == kAlarmPoints, what + ": " + Str(alarms) + " alarm calls");
                alarms_ = alarms;
            }
            FUZZ_CHECK(alarms == alarms_, what + ": " + Str(alarms) + " alarm calls, expected " + Str(alarms_));
            rules_ = 0;
        } else {
            FUZZ_CHECK(alarms == 0, what + ": alarm calls without a completed cycle");
        }
        FUZZ_CHECK(dev_.pending_rules.size() == static_cast<std::size_t>(rules_),
                   what + ": " + Str(static_cast<long long>(dev_.pending_rules.size())) + " pending rules, expected " + Str(rules_));
        completing_ = false;
    }

    Reader in_;
    std::unique_ptr<SPModbus> driver_;
    SPModbus& dev_;
    std::array<std::uint8_t, kRecordSize> record_;  // bytes 0..142 as they must be published next
    int alarms_ = 0;                                 // a new driver is in mode 1
    int rules_ = 0;
    bool completing_ = false;
    int state_before_ = 0;
    std::size_t event_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietStdout();
    ThePlugin();
    for (const ModeCase& c : kModeCases) {
        Json::Value config;
        Json::Reader reader;
        if (!reader.parse(c.json, config, false)) Fail(__FILE__, __LINE__, "a mode case does not parse", c.json);
        ModeConfigs().push_back(config);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Sequence(data, size).Run();
    return 0;
}
