// A driver loaded from the built plug-in, exactly as the host loads it, with
// the stand-in host's record of calls cleared around each test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "host/spmodbus.h"
#include "hostsim/hostsim.h"
#include "hostsim/plugin.h"

namespace orvane_test {

// Where the record keeps each block; the plug-in's own layout is checked
// against these through what the host receives.
constexpr std::size_t kRecordSize = 150;
constexpr std::size_t kDataIdOffset = 0;
constexpr std::size_t kRegs0Offset = 4;    // registers 0..19
constexpr std::size_t kRegs20Offset = 44;  // registers 20..29
constexpr std::size_t kRegs47Offset = 64;  // registers 47..53
constexpr std::size_t kInputsOffset = 78;  // discrete inputs 34..98
constexpr std::size_t kStampOffset = 143;

inline hostsim::Plugin& SharedPlugin()
{
    static hostsim::Plugin plugin(hostsim::Plugin::DefaultPath());
    return plugin;
}

inline Json::Value ParseJson(const std::string& text)
{
    Json::Value value;
    Json::Reader reader;
    if (!reader.parse(text, value, true)) ADD_FAILURE() << "bad test JSON: " << text;
    return value;
}

inline std::vector<hostsim::Call> Calls(const std::string& op) { return hostsim::host().Of(op); }

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override { FreshDriver(); }

    // A new driver, with the host's settings restored and an empty record of
    // calls; table-driven tests take one per case.
    void FreshDriver()
    {
        driver_.reset();
        hostsim::host().Clear();
        driver_ = SharedPlugin().CreateDriver();
        hostsim::host().calls.clear();
    }

    void TearDown() override
    {
        driver_.reset();
        hostsim::host().Clear();
    }

    SPModbus& dev() { return *driver_; }

    // The host fills its register table with an answer and hands it over.
    int AnswerRegisters(const std::vector<std::uint16_t>& values)
    {
        std::copy(values.begin(), values.end(), dev().tab_registers);
        return dev().process_payload(SPModbus::TAB_REGISTERS, static_cast<unsigned>(values.size()));
    }

    int AnswerBits(const std::vector<std::uint8_t>& values)
    {
        std::copy(values.begin(), values.end(), dev().tab_bits);
        return dev().process_payload(SPModbus::TAB_BITS, static_cast<unsigned>(values.size()));
    }

    // One whole poll cycle whose values are `base` + index, so every block
    // carries recognisable bytes; `inputs` is the discrete-input block.
    void RunCycle(std::uint16_t base, const std::vector<std::uint8_t>& inputs)
    {
        dev().RefreshStatus();
        AnswerRegisters(Sequence(base, 20));
        AnswerRegisters(Sequence(static_cast<std::uint16_t>(base + 20), 10));
        AnswerRegisters(Sequence(static_cast<std::uint16_t>(base + 47), 7));
        AnswerBits(inputs);
    }

    static std::vector<std::uint16_t> Sequence(std::uint16_t first, int count)
    {
        std::vector<std::uint16_t> v;
        for (int i = 0; i < count; ++i) v.push_back(static_cast<std::uint16_t>(first + i));
        return v;
    }

    // The 65 input bytes with the given discrete-input addresses set to `on`.
    static std::vector<std::uint8_t> Inputs(const std::vector<int>& set, std::uint8_t on = 1)
    {
        std::vector<std::uint8_t> v(65, 0);
        for (int a : set) v.at(static_cast<std::size_t>(a - 34)) = on;
        return v;
    }

    // The record as last published with SendSP; empty when none was.
    static std::vector<unsigned char> LastPublished()
    {
        const auto sent = Calls("SendSP");
        return sent.empty() ? std::vector<unsigned char>() : sent.back().bytes;
    }

    // Completes a cycle from a cached copy of `record` and returns the record
    // that the host then received.
    std::vector<unsigned char> LoadRecord(std::vector<unsigned char> record)
    {
        EXPECT_EQ(1, dev().LoadFromCache(record.data(), static_cast<int>(record.size())));
        return LastPublished();
    }

    // InitSetting of a JSON text, returning what the driver wrote to stdout.
    std::string InitSettingOutput(const std::string& json, int* result = nullptr)
    {
        const Json::Value config = ParseJson(json);
        testing::internal::CaptureStdout();
        const int r = dev().InitSetting(config);
        if (result != nullptr) *result = r;
        return testing::internal::GetCapturedStdout();
    }

    std::unique_ptr<SPModbus> driver_;
};

}  // namespace orvane_test
