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
#include "kelvra/unit.h"

namespace {

namespace unit = kelvra::unit;

constexpr unsigned kDataId = 258;
// The size is narrowed to int once here because it is passed as the length argument of
// LoadFromCache as well as sizing the array.
constexpr int kRecordSize = static_cast<int>(unit::kRecordSize);

// Where a record's bytes lie, as the unit's description lays them out.
constexpr std::size_t kRegistersEnd[] = {unit::kRegisterBlocks[1].offset, unit::kRegisterBlocks[2].offset,
                                         unit::kInputsOffset};

// The end is inclusive, hence the minus one: a first register of 47 and a count of 7 give
// "registers 47..53".
std::string BlockName(const unit::RegisterBlock& b)
{
    return "registers " + std::to_string(b.first) + ".." + std::to_string(b.first + b.count - 1);
}
// Formats the half-open range [from, to), clipped to the bytes present, so a short record prints
// fewer bytes, or none, instead of being read past its end.
std::string Hex(const std::vector<unsigned char>& bytes, std::size_t from, std::size_t to)
{
    std::string out;
    char buf[4];
    for (std::size_t i = from; i < to && i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        if (!out.empty()) out += ' ';
        out += buf;
    }
    return out;
}

// The op decides which fields of the call are read: CheckThresholdBool needs two ints and three
// texts, which are indexed without a check. An op with no branch prints its name alone.
void PrintCall(const hostsim::Call& c)
{
    std::cout << "host <- " << c.op;
    if (c.op == "SendSP" || c.op == "SaveDeviceHistory") {
        std::cout << " " << c.bytes.size() << " bytes\n"
                  << "    data id " << Hex(c.bytes, unit::kDataIdOffset, unit::kRegisterBlocks[0].offset) << "\n";
        // The index walks kRegisterBlocks and kRegistersEnd together, so a new block needs its end
        // added there too.
        for (std::size_t b = 0; b < unit::kRegisterBlockCount; ++b) {
            const std::string name = BlockName(unit::kRegisterBlocks[b]);
            // Pads to the 17 columns the inputs and stamp labels fill: "registers 0..29" has 15
            // characters and gets two spaces, while a name of 17 or more still gets one.
            std::cout << "    " << name << std::string(name.size() < 17 ? 17 - name.size() : 1, ' ')
                      << Hex(c.bytes, unit::kRegisterBlocks[b].offset, kRegistersEnd[b]) << "\n";
        }
        std::cout << "    inputs 34..98    " << Hex(c.bytes, unit::kInputsOffset, unit::kStampOffset) << "\n"
                  << "    stamp            " << Hex(c.bytes, unit::kStampOffset, unit::kRecordSize);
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
        // Declared after the plug-in, the driver is destroyed first even when an exception unwinds
        // this block.
        std::unique_ptr<SPModbus> driver = plugin.CreateDriver();
        std::cout << "loaded " << path << ": device type " << driver->DeviceType() << ", " << driver->baud_rate
                  << " bit/s\n";

        Json::Value config;
        config["appSetting"]["b_mode"] = "0";  // a mode that reports the unit's alarm points
        // The weak pointer is empty, so locking it yields null: this driver runs without a
        // controller.
        driver->Init(std::weak_ptr<SMDController>(), kDataId, config);
        driver->InitSetting(config);

        // A record as the host's cache would hold it: set points 23.0 and
        // 25.0 C in registers 26 and 29, high temperature (input 60) and
        // filter clogged (input 79) on.
        unsigned char cached[kRecordSize] = {};
        // Copied in the machine's own byte order: 258 is 0x102, so a little-endian machine stores
        // 02 01 00 00.
        std::memcpy(cached + unit::kDataIdOffset, &kDataId, sizeof kDataId);
        const unsigned short set_point_1 = 230, set_point_2 = 250;
        // Values are tenths of a degree, low byte first on a little-endian machine: 230 is stored
        // as e6 00.
        std::memcpy(cached + unit::OffsetOfRegister(unit::kRegisterSetPoint1), &set_point_1, 2);
        std::memcpy(cached + unit::OffsetOfRegister(unit::kRegisterSetPoint2), &set_point_2, 2);
        cached[unit::OffsetOfInput(60)] = 1;
        cached[unit::OffsetOfInput(79)] = 1;

        // Drops what Init and InitSetting recorded, so the listing below holds this cycle's calls
        // alone.
        hostsim::host().calls.clear();
        const int accepted = driver->LoadFromCache(cached, kRecordSize);
        std::cout << "LoadFromCache(150 bytes) -> " << accepted << "\n";
        for (const hostsim::Call& c : hostsim::host().calls) PrintCall(c);
        std::cout << "need_report " << driver->need_report << ", alarm_seq " << driver->alarm_seq << "\n";
        driver.reset();
    } catch (const std::exception& e) {
        std::cerr << "orvane_demo: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
