#include "hostsim/hostsim.h"

#include <algorithm>
#include <cstring>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/provider.h"
#include "host/spmodbus.h"

namespace hostsim {

Transport::~Transport() = default;

void Host::Clear()
{
    calls.clear();
    settings = Settings();
}

std::vector<Call> Host::Of(const std::string& op) const
{
    std::vector<Call> out;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(out), [&](const Call& c) { return c.op == op; });
    return out;
}

std::vector<std::string> Host::Ops() const
{
    std::vector<std::string> out;
    out.reserve(calls.size());
    for (const Call& c : calls) out.push_back(c.op);
    return out;
}

Host& host()
{
    static Host instance;
    return instance;
}

namespace {

Call& Record(const char* op, const void* device)
{
    Call c;
    c.op = op;
    c.device = device;
    host().calls.push_back(std::move(c));
    return host().calls.back();
}

}  // namespace
}  // namespace hostsim

using hostsim::host;
using hostsim::Record;

ttime get_ttime(boost::posix_time::ptime t)
{
    ttime out{};
    if (t.is_special()) return out;
    const boost::gregorian::date d = t.date();
    const boost::posix_time::time_duration tod = t.time_of_day();
    const unsigned year = static_cast<unsigned>(d.year());
    out.year_lo = static_cast<std::uint8_t>(year & 0xff);
    out.year_hi = static_cast<std::uint8_t>(year >> 8);
    out.month = static_cast<std::uint8_t>(d.month().as_number());
    out.day = static_cast<std::uint8_t>(d.day());
    out.hour = static_cast<std::uint8_t>(tod.hours());
    out.minute = static_cast<std::uint8_t>(tod.minutes());
    out.second = static_cast<std::uint8_t>(tod.seconds());
    return out;
}

Provider::~Provider() = default;
SMDSPDeviceProvider::~SMDSPDeviceProvider() = default;

// ---- VDeviceInterface ------------------------------------------------------

VDeviceInterface::VDeviceInterface() : data_id_(0), controller_db_(0) {}
VDeviceInterface::~VDeviceInterface() = default;

// ---- SMDVDevice ------------------------------------------------------------

SMDVDevice::SMDVDevice() : alarm_seq(0), has_data(0), need_report(false) {}
SMDVDevice::~SMDVDevice() = default;

int SMDVDevice::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& out_written)
{
    hostsim::Call& c = Record("DeviceIoControl", this);
    c.ints = {code, in_len, out_len, out_written};
    c.flag = in == nullptr;
    c.ref = &out_written;
    if (out != nullptr && out_len > 0) {
        const auto* p = static_cast<const unsigned char*>(out);
        c.bytes.assign(p, p + std::min(out_len, 16));
    }
    return host().settings.base_ioctl_result;
}

void SMDVDevice::Reset() { Record("SMDVDevice::Reset", this); }

int SMDVDevice::InitV(SMDVDevice* parent, unsigned int data_id, const Json::Value& config)
{
    (void)parent;
    hostsim::Call& c = Record("InitV", this);
    c.ints = {data_id};
    c.config = config;
    data_id_ = data_id;
    return 1;
}

int SMDVDevice::Init(std::weak_ptr<SMDController> controller, unsigned int data_id, const Json::Value& config)
{
    (void)controller;
    hostsim::Call& c = Record("Init", this);
    c.ints = {data_id};
    c.config = config;
    data_id_ = data_id;
    return 1;
}

int SMDVDevice::InitSetting(const Json::Value& config)
{
    Record("SMDVDevice::InitSetting", this).config = config;
    return 1;
}

bool SMDVDevice::IsSupportDevice(const std::string& device_type) const { return device_type == device_type_; }

int SMDVDevice::SendSP(int data_id, const unsigned char* data, unsigned int len, bool immediate)
{
    hostsim::Call& c = Record("SendSP", this);
    c.ints = {data_id, len};
    if (data != nullptr) c.bytes.assign(data, data + len);
    c.flag = immediate;
    return 1;
}

int SMDVDevice::SendDelayData(int data_id)
{
    Record("SendDelayData", this).ints = {data_id};
    return 1;
}

int SMDVDevice::SendDoData(int channel, char value)
{
    Record("SendDoData", this).ints = {channel, value};
    return 1;
}

int SMDVDevice::ReadDi(int channel)
{
    Record("ReadDi", this).ints = {channel};
    return 0;
}

float SMDVDevice::ReadAi(int channel)
{
    Record("ReadAi", this).ints = {channel};
    return 0.0f;
}

float SMDVDevice::Get_SP_Value(unsigned int data_id, const std::string& key)
{
    hostsim::Call& c = Record("Get_SP_Value", this);
    c.ints = {data_id};
    c.texts = {key};
    return 0.0f;
}

int SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int len)
{
    hostsim::Call& c = Record("SaveDeviceHistory", this);
    c.ints = {len};
    if (data != nullptr) c.bytes.assign(data, data + len);
    return 1;
}

bool SMDVDevice::CheckAOReport(const std::string& key, float value)
{
    const auto it = host().settings.ao_report.find(key);
    const bool due = it != host().settings.ao_report.end() && it->second;
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    hostsim::Call& c = Record("CheckAOReport", this);
    c.texts = {key};
    c.ints = {bits};
    c.flag = due;
    return due;
}

int SMDVDevice::CheckThreshold(const std::string& key, const std::string& text, const float& value, int level)
{
    hostsim::Call& c = Record("CheckThreshold", this);
    c.texts = {key, text};
    c.ints = {level};
    c.ref = &value;
    return 1;
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules)
{
    hostsim::Call& c = Record("DoBatchCheckThreshold", this);
    c.rules = rules;
    c.flag = host().settings.batch_result;
    return c.flag;
}

int SMDVDevice::CheckThresholdBool(int kind, const std::string& key, const std::string& id, const std::string& text,
                                   const std::string& text2, bool state, std::uint16_t seq)
{
    hostsim::Call& c = Record("CheckThresholdBool", this);
    c.ints = {kind, seq, alarm_seq};
    c.texts = {key, id, text, text2};
    c.flag = state;
    return 1;
}

// ---- SMDSPDevice -----------------------------------------------------------

SMDSPDevice::SMDSPDevice() : serial_flag(0), baud_rate(0) {}
SMDSPDevice::~SMDSPDevice() = default;

void SMDSPDevice::Reset() { Record("Reset", this); }

int SMDSPDevice::Init(std::weak_ptr<SMDController> controller, unsigned int data_id, const Json::Value& config)
{
    return SMDVDevice::Init(std::move(controller), data_id, config);
}

int SMDSPDevice::RefreshStatus()
{
    Record("RefreshStatus", this);
    return 1;
}

int SMDSPDevice::process(unsigned char* data, unsigned int len)
{
    hostsim::Call& c = Record("process", this);
    if (data != nullptr) c.bytes.assign(data, data + len);
    return 0;
}

bool SMDSPDevice::IsProcessing() { return false; }
bool SMDSPDevice::IsStalled() { return false; }

int SMDSPDevice::SendData(const unsigned char* data, unsigned int len)
{
    hostsim::Call& c = Record("SendData", this);
    if (data != nullptr) c.bytes.assign(data, data + len);
    return static_cast<int>(len);
}

int SMDSPDevice::SendParityData(const unsigned char* data, unsigned int len, EnumParity parity)
{
    hostsim::Call& c = Record("SendParityData", this);
    c.ints = {parity};
    if (data != nullptr) c.bytes.assign(data, data + len);
    return static_cast<int>(len);
}

int SMDSPDevice::OpenPort()
{
    Record("OpenPort", this);
    return host().settings.open_port_result;
}

int SMDSPDevice::ClosePort()
{
    Record("ClosePort", this);
    return 1;
}

// ---- SPModbus --------------------------------------------------------------

SPModbus::SPModbus() : request_state(0), tab_registers{}, tab_bits{} {}
SPModbus::~SPModbus() = default;

int SPModbus::InitSetting(const Json::Value& config)
{
    Record("InitSetting", this).config = config;
    return host().settings.init_setting_result;
}

int SPModbus::process(unsigned char* data, unsigned int len) { return SMDSPDevice::process(data, len); }

int SPModbus::modbus_read_registers(int addr, int count)
{
    Record("modbus_read_registers", this).ints = {addr, count};
    if (host().transport != nullptr) host().transport->read_registers(*this, addr, count);
    return 0;
}

int SPModbus::modbus_read_input_bits(int addr, int count)
{
    Record("modbus_read_input_bits", this).ints = {addr, count};
    if (host().transport != nullptr) host().transport->read_input_bits(*this, addr, count);
    return 0;
}

int SPModbus::modbus_write_register(int addr, int value)
{
    Record("modbus_write_register", this).ints = {addr, value};
    if (host().transport != nullptr) host().transport->write_register(*this, addr, value);
    return 0;
}

int SPModbus::modbus_write_bit(int addr, int status)
{
    Record("modbus_write_bit", this).ints = {addr, status};
    if (host().transport != nullptr) host().transport->write_bit(*this, addr, status);
    return 0;
}
