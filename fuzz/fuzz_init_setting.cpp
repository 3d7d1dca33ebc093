// InitSetting with any configuration the host's JSON reader can produce,
// followed by cycles completed from a cached record, so that whatever mode
// the configuration leaves reaches the alarm table.
//
// Input: the configuration's JSON text, nothing else. Texts that JsonCpp
// itself refuses, or throws on (nesting beyond its limit), are no
// configuration the host could hand over and are skipped. The cached record
// is the input's bytes repeated, so that the alarm states vary with it.
#include <algorithm>
#include <limits>

#include "harness.h"

namespace {

using namespace orvane_fuzz;

constexpr int kRecordSize = 150;
constexpr std::size_t kStampOffset = 143;
constexpr std::size_t kAlarmPoints = 29;

bool ParseConfig(const std::uint8_t* data, std::size_t size, Json::Value& config)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* begin = reinterpret_cast<const char*>(data);
    std::string errors;
    try {
        return reader->parse(begin, begin + size, &config, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

// Host state a configured unit may have: threshold maps that the mode-3
// diagnostics read (one value no number prints like), analog keys with and
// without a value, and threshold rules waiting for the batch check.
void PrepareHost(SPModbus& dev)
{
    dev.threshold_levels["OrvaneKelvra_0"] = 2;
    dev.threshold_values["OrvaneKelvra_0"] = 1.5f;
    dev.threshold_values["OrvaneKelvra_2"] = std::numeric_limits<float>::quiet_NaN();
    dev.ao_keys = {"ai_1", "ai_without_value"};
    dev.ao_values["ai_1"] = 20.5f;
}

// One cycle from the cache; returns how many alarm points it reported.
std::size_t CachedCycle(SPModbus& dev, const std::vector<unsigned char>& record, const std::string& what)
{
    dev.pending_rules = {rule_value{"r1", 1, 2.0f}, rule_value{"r2", 3, -1.0f}};
    hostsim::host().calls.clear();
    FUZZ_CHECK(dev.LoadFromCache(record.data(), kRecordSize) == 1, what + ": a whole record refused");

    const auto& calls = hostsim::host().calls;
    std::size_t alarms = 0, sent = 0, batches = 0, saved = 0;
    for (const auto& c : calls) {
        if (c.op == "CheckThresholdBool") {
            ++alarms;
            FUZZ_CHECK(c.ints.at(0) == 2 && c.ints.at(1) == static_cast<long long>(alarms) && c.texts.at(1) == "12017",
                       what + ": alarm call " + Str(alarms) + " carries kind " + Str(c.ints.at(0)) + " seq " +
                           Str(c.ints.at(1)));
        } else if (c.op == "SendSP") {
            ++sent;
            FUZZ_CHECK(c.ints.at(0) == 5314 && c.ints.at(1) == kRecordSize && c.bytes.size() == kRecordSize,
                       what + ": published under another id or size");
            FUZZ_CHECK(std::equal(record.begin(), record.begin() + kStampOffset, c.bytes.begin()),
                       what + ": the published record is not the cached one");
        } else if (c.op == "DoBatchCheckThreshold") {
            ++batches;
            FUZZ_CHECK(c.rules.size() == 2, what + ": the batch check saw " + Str(c.rules.size()) + " rules");
        } else if (c.op == "SaveDeviceHistory") {
            ++saved;
        }
    }
    FUZZ_CHECK(sent == 1 && batches == 1 && saved == 1, what + ": not one whole cycle completion");
    FUZZ_CHECK(alarms == 0 || alarms == kAlarmPoints, what + ": " + Str(alarms) + " alarm calls");
    FUZZ_CHECK(dev.pending_rules.empty(), what + ": pending rules left after the cycle");
    return alarms;
}

void CheckInitSetting(SPModbus& dev, const Json::Value& config, int expected_result, const std::string& what)
{
    hostsim::host().calls.clear();
    hostsim::host().settings.init_setting_result = expected_result;
    const int result = dev.InitSetting(config);
    const auto& calls = hostsim::host().calls;
    FUZZ_CHECK(calls.size() == 1 && calls[0].op == "InitSetting",
               what + ": " + Str(calls.size()) + " host calls instead of the base InitSetting alone");
    FUZZ_CHECK(calls[0].config == config, what + ": the base received another configuration");
    FUZZ_CHECK(result == expected_result, what + ": result " + Str(result) + " is not the base's");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietStdout();
    ThePlugin();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Json::Value config;
    if (!ParseConfig(data, size, config)) return -1;
    const std::string what = "configuration of " + Str(static_cast<long long>(size)) + " bytes";

    std::vector<unsigned char> record(kRecordSize, 0x5A);
    for (std::size_t i = 0; size > 0 && i < record.size(); ++i) record[i] = data[i % size];

    auto driver = FreshDriver();
    SPModbus& dev = *driver;
    dev.Init(std::weak_ptr<SMDController>(), static_cast<unsigned>(size * 2654435761u), Json::Value());
    PrepareHost(dev);

    CheckInitSetting(dev, config, static_cast<int>(size % 3) - 1, what);
    const std::size_t alarms = CachedCycle(dev, record, what);

    // The mode stays as the configuration left it: through a second cycle,
    // a configuration that names no mode, and the same configuration again.
    FUZZ_CHECK(CachedCycle(dev, record, what) == alarms, what + ": the second cycle reports differently");
    CheckInitSetting(dev, Json::Value(Json::objectValue), 1, what + ", then {}");
    FUZZ_CHECK(CachedCycle(dev, record, what) == alarms, what + ": {} changed the mode");
    CheckInitSetting(dev, config, 1, what + ", given twice");
    FUZZ_CHECK(CachedCycle(dev, record, what) == alarms, what + ": the same configuration gave another mode");

    // A wrong length changes nothing and calls nothing.
    hostsim::host().calls.clear();
    FUZZ_CHECK(dev.LoadFromCache(record.data(), kRecordSize - 1) == 0 && hostsim::host().calls.empty(),
               what + ": a short cache record was taken");
    return 0;
}
