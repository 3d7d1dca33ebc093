// The host's side of the measured work: the configurations, commands and poll
// cycle that the benchmark, the instruction counts, the footprint report and
// the allocation test all run, so that their figures describe the same thing.
// Nothing here allocates once its arguments exist.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include <json/json.h>

#include "host/spmodbus.h"

namespace orvane_bench {

// Mode 0 reports the unit's 29 alarm points in every cycle; a driver that has
// not been configured runs in mode 1, which reports none.
constexpr const char* kAlarmTableOn = R"({"appSetting":{"b_mode":"0"}})";

// Mode 3 with three threshold points, each with the four members the driver
// reads; the identifiers are as long as the host's signal identifiers.
constexpr const char* kThreePoints = R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{
  "OrvaneKelvra_0":{"SignalName":"回风温度","NMAlarmID":"6016A2101001","ID":"1","SignalNumber":"1"},
  "OrvaneKelvra_1":{"SignalName":"回风湿度","NMAlarmID":"6016A2102001","ID":"2","SignalNumber":"1"},
  "OrvaneKelvra_2":{"SignalName":"送风温度","NMAlarmID":"6016A2103001","ID":"3","SignalNumber":"1"}}})";

// The JSON command that moves the first set point to 21 degrees.
constexpr const char* kSetPointCommand = R"({"signal_id":"6016A2101001","SetValue":"21"})";
constexpr int kCodeJsonSetPoint = 310;
constexpr int kCodeStop = 100;            // takes nothing
constexpr int kCodeSetPoint = 106;        // takes a 16-bit whole number of degrees
constexpr int kCodeSecondSetPoint = 110;  // likewise
constexpr std::uint16_t kSetPointDegrees = 25;

inline Json::Value ParseConfig(const char* text)
{
    Json::Value value;
    Json::Reader reader;
    if (!reader.parse(text, value, true)) throw std::invalid_argument(std::string("bad configuration: ") + text);
    return value;
}

// One whole poll cycle as the host runs it: the refresh, then the answer to
// each of the driver's four reads; the fourth completes the cycle. The
// answers change from cycle to cycle like a live unit's.
inline void RunCycle(SPModbus& device, std::uint16_t base)
{
    struct Read {
        SPModbus::tab_type table;
        unsigned count;
    };
    static constexpr Read kReads[] = {
        {SPModbus::TAB_REGISTERS, 20},  // registers 0..19
        {SPModbus::TAB_REGISTERS, 10},  // registers 20..29
        {SPModbus::TAB_REGISTERS, 7},   // registers 47..53
        {SPModbus::TAB_BITS, 65},       // discrete inputs 34..98
    };

    device.RefreshStatus();
    for (const Read& read : kReads) {
        for (unsigned i = 0; i < read.count; ++i) {
            if (read.table == SPModbus::TAB_REGISTERS)
                device.tab_registers[i] = static_cast<std::uint16_t>(base + i);
            else
                device.tab_bits[i] = static_cast<std::uint8_t>((base + i) % 7 == 0);
        }
        device.process_payload(read.table, read.count);
    }
}

// Runs a plain command, with its argument where it takes one, as the host
// hands it over.
inline int RunPlainCommand(SPModbus& device, int code)
{
    const std::uint16_t degrees = kSetPointDegrees;
    const bool takes_degrees = code == kCodeSetPoint || code == kCodeSecondSetPoint;
    std::int32_t out = 0;
    int out_written = 0;
    return device.DeviceIoControl(code, takes_degrees ? &degrees : nullptr, takes_degrees ? sizeof degrees : 0, &out,
                                  sizeof out, out_written);
}

inline int RunJsonCommand(SPModbus& device, const std::string& text)
{
    std::int32_t out = 0;
    int out_written = 0;
    return device.DeviceIoControl(kCodeJsonSetPoint, text.data(), static_cast<int>(text.size()), &out, sizeof out,
                                  out_written);
}

// Sends standard output (the driver's diagnostic lines) to /dev/null while it
// lives, and gives the original back afterwards. The C stream and its buffer
// stay the same objects, so once one line has gone through, writing more
// allocates nothing.
class StdoutToNull {
public:
    StdoutToNull()
    {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
            throw std::runtime_error("redirect standard output to /dev/null failed");
        close(null_fd);
    }
    ~StdoutToNull()
    {
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    StdoutToNull(const StdoutToNull&) = delete;
    StdoutToNull& operator=(const StdoutToNull&) = delete;

    // The original standard output, open while this object lives.
    int saved_fd() const { return saved_; }

private:
    int saved_ = -1;
};

}  // namespace orvane_bench
