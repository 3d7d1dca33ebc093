// Loads the plug-in with the stand-in host, configures one driver, completes
// one cycle from a cached record and prints what the host received.
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "hostsim/hostsim.h"
#include "hostsim/plugin.h"

namespace {

// 258 is 0x0102, so its bytes differ and the dump shows their order: a little-endian machine
// prints "02 01 00 00".
constexpr unsigned kDataId = 258;
// Sum of the sections PrintCall dumps: 4 id bytes, 40 + 20 + 14 register bytes, 65 input bytes and
// 7 stamp bytes.
constexpr int kRecordSize = 150;

// Formats the half-open range [from, to), stopping early at the end of bytes, so a short record
// gives fewer pairs or an empty string instead of an out-of-range read.
std::string Hex(const std::vector<unsigned char>& bytes, std::size_t from, std::size_t to)
{
    std::string out;
    // Two hex digits plus the terminating NUL need three bytes.
    char buf[4];
    for (std::size_t i = from; i < to && i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        if (!out.empty()) out += ' ';
        out += buf;
    }
    return out;
}

// Operations with no branch here print their name alone. The offsets passed to Hex must stay in
// step with the record main builds.
void PrintCall(const hostsim::Call& c)
{
    std::cout << "host <- " << c.op;
    if (c.op == "SendSP" || c.op == "SaveDeviceHistory") {
        std::cout << " " << c.bytes.size() << " bytes\n"
                  << "    data id " << Hex(c.bytes, 0, 4) << "\n"
                  << "    registers 0..19  " << Hex(c.bytes, 4, 44) << "\n"
                  << "    registers 20..29 " << Hex(c.bytes, 44, 64) << "\n"
                  << "    registers 47..53 " << Hex(c.bytes, 64, 78) << "\n"
                  << "    inputs 34..98    " << Hex(c.bytes, 78, 143) << "\n"
                  << "    stamp            " << Hex(c.bytes, 143, 150);
    } else if (c.op == "CheckThresholdBool") {
        std::cout << " #" << c.ints[1] << " " << c.texts[0] << " " << c.texts[1] << " " << c.texts[2] << " "
                  << (c.flag ? "ALARM" : "clear");
    } else if (c.op == "DoBatchCheckThreshold") {
        std::cout << " " << c.rules.size() << " rules";
    } else if (c.op == "InitSetting" || c.op == "Init") {
        std::cout << " " << c.config.toStyledString().size() << " bytes of configuration";
    }
    std::cout << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string path = argc > 1 ? argv[1] : hostsim::Plugin::DefaultPath();
    try {
        hostsim::Plugin plugin(path);
        std::unique_ptr<SPModbus> driver = plugin.CreateDriver();
        std::cout << "loaded " << path << ": device type " << driver->DeviceType() << ", " << driver->baud_rate
                  << " bit/s\n";

        Json::Value config;
        config["appSetting"]["b_mode"] = "0";  // a mode that reports the unit's alarm points
        driver->Init(std::weak_ptr<SMDController>(), kDataId, config);
        driver->InitSetting(config);

        // A record as the host's cache would hold it: set points 23.0 and
        // 25.0 C in registers 26 and 29, high temperature (input 60) and
        // filter clogged (input 79) on.
        unsigned char cached[kRecordSize] = {};
        // memcpy stores values in the machine's own byte order and needs no alignment at the
        // target offset.
        std::memcpy(cached, &kDataId, sizeof kDataId);
        const unsigned short set_point_1 = 230, set_point_2 = 250;
        // Registers 20..29 start at byte 44, two bytes each: register 26 is at 44 + 6 * 2 = 56,
        // register 29 at 62. Values are in tenths, so 230 means 23.0.
        std::memcpy(cached + 56, &set_point_1, 2);
        std::memcpy(cached + 62, &set_point_2, 2);
        // Inputs take one byte each from byte 78, starting at input 34, hence input + 44: input 60
        // lands at 104.
        cached[60 + 44] = 1;
        cached[79 + 44] = 1;

        // Drops whatever was recorded during setup, so the loop below prints just the calls made
        // from LoadFromCache onwards.
        hostsim::host().calls.clear();
        const int accepted = driver->LoadFromCache(cached, kRecordSize);
        std::cout << "LoadFromCache(150 bytes) -> " << accepted << "\n";
        for (const hostsim::Call& c : hostsim::host().calls) PrintCall(c);
        std::cout << "need_report " << driver->need_report << ", alarm_seq " << driver->alarm_seq << "\n";
        // The driver goes before the plugin that created it. Declaring it after plugin gives the
        // same order when an exception unwinds the block.
        driver.reset();
    } catch (const std::exception& e) {
        std::cerr << "orvane_demo: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
