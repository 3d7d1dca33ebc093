// Stand-in host: the bodies of the host framework's operations, for tests and
// desk tools. Every call that a driver makes into the host is reported to one
// listener with its arguments, and the results that the host's checks return
// are settings that a test chooses. The default listener, the recorder,
// appends each call to one ordered record; a desk run that goes on for hours
// installs a listener that keeps only what it shows, or the quiet one.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

#include "host/host_types.h"

class SPModbus;

namespace hostsim {

// One call into the host. Which fields are filled depends on the operation;
// the list next to each operation name gives their order.
struct Call {
    std::string op;
    const void* device = nullptr;    // the object the operation ran on
    std::vector<long long> ints;
    std::vector<std::string> texts;
    std::vector<unsigned char> bytes;
    std::vector<rule_value> rules;
    Json::Value config;
    bool flag = false;
    const void* ref = nullptr;       // address of an argument passed by reference
};
//   "RefreshStatus"            base SMDSPDevice::RefreshStatus
//   "modbus_read_registers"    ints {addr, count}
//   "modbus_read_input_bits"   ints {addr, count}
//   "modbus_write_register"    ints {addr, value}
//   "modbus_write_bit"         ints {addr, value}
//   "OpenPort"
//   "SendSP"                   ints {data id, len}, bytes (copy), flag (immediate)
//   "Reset"                    SMDSPDevice::Reset
//   "CheckAOReport"            texts {key}, ints {value as float bits}, flag (result)
//   "CheckThreshold"           texts {key, text}, ints {level}, ref (&value)
//   "DoBatchCheckThreshold"    rules (copy), flag (result)
//   "SaveDeviceHistory"        ints {len}, bytes (copy)
//   "CheckThresholdBool"       ints {kind, seq, alarm_seq during the call},
//                              texts {key, id, text, text2}, flag (state)
//   "DeviceIoControl"          base SMDVDevice::DeviceIoControl:
//                              ints {code, in_len, out_len, out_written seen},
//                              bytes (first min(out_len, 16) bytes of out seen;
//                              empty for a null out), flag (in was null),
//                              ref (&out_written)
//   "InitSetting"              SPModbus::InitSetting, config (copy)
//   "Init", "InitV"            ints {data id}, config (copy)

// One call into the host as it happens: views of its arguments, valid only
// while the listener runs. Fields are filled as for Call; nothing here
// allocates, so a quiet host keeps a driver's cycle free of heap traffic.
struct Event {
    const char* op = "";
    const void* device = nullptr;
    long long ints[4] = {};
    int int_count = 0;
    std::string_view texts[4];
    int text_count = 0;
    const unsigned char* bytes = nullptr;
    std::size_t byte_count = 0;
    const std::vector<rule_value>* rules = nullptr;
    const Json::Value* config = nullptr;
    bool flag = false;
    const void* ref = nullptr;
};

class Listener {
public:
    virtual ~Listener();
    // Runs inside the driver's call into the host: it must not call back into
    // the driver.
    virtual void OnHostCall(const Event& event) = 0;
};

// Appends every call to host().calls: what the tests assert on.
Listener& Recorder();
// Keeps nothing.
Listener& Quiet();

// Where a real Modbus connection plugs in. With a transport attached, each
// request is recorded and then handed to it; the transport performs it later,
// from the host's own loop, fills the device's tables and calls
// process_payload. Without one, requests are only recorded.
class Transport {
public:
    virtual ~Transport();
    virtual void read_registers(SPModbus& device, int addr, int count) = 0;
    virtual void read_input_bits(SPModbus& device, int addr, int count) = 0;
    virtual void write_register(SPModbus& device, int addr, int value) = 0;
    virtual void write_bit(SPModbus& device, int addr, int value) = 0;
};

// Results the host's operations give; every default is the quiet case.
struct Settings {
    std::map<std::string, bool> ao_report;  // CheckAOReport per key, false when absent
    bool batch_result = false;              // DoBatchCheckThreshold
    int base_ioctl_result = 0;              // SMDVDevice::DeviceIoControl
    int init_setting_result = 1;            // SPModbus::InitSetting
    int open_port_result = 1;               // SMDSPDevice::OpenPort
};

struct Host {
    std::vector<Call> calls;  // what the recorder has kept
    Settings settings;
    Transport* transport = nullptr;
    Listener* listener = &Recorder();  // never null; Quiet() for none

    // Forgets the record and restores the default settings; the listener and
    // the transport stay.
    void Clear();
    // The recorded calls of one operation, in order.
    std::vector<Call> Of(const std::string& op) const;
    // The operation names of the record, in order.
    std::vector<std::string> Ops() const;
};

Host& host();

}  // namespace hostsim
