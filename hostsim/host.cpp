/*
 * Implements the host's device classes as a simulation: an operation reports its name and
 * arguments to the current listener and returns a fixed result or one taken from the settings. The
 * report is a temporary Report whose destructor calls the listener. Recorder() copies the events
 * into host().calls for later inspection, while Quiet() drops them. The modbus requests are also
 * passed on to host().transport when one is set. All of this shares the single Host that host()
 * returns, so settings and calls carry over from one use to the next until Clear.
 */
#include "hostsim/hostsim.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/provider.h"
#include "host/spmodbus.h"

namespace hostsim {

Transport::~Transport() = default;

// Forgets the calls and puts the settings back to their defaults. The listener and the transport
// stay as they are.
void Host::Clear()
{
    calls.clear();
    settings = Settings();
}

// Matches the reported name exactly: "Reset" finds SMDSPDevice's reset, while the base class
// reports "SMDVDevice::Reset". The result holds copies in call order, so it stays valid after
// Clear.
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
    // Built on first use, so it is ready even when a static constructor elsewhere calls it.
    static Host instance;
    return instance;
}

namespace {

class RecorderListener final : public Listener {
public:
    // An Event only points at the caller's arguments, which may be gone once the operation
    // returns, so everything needed later is copied into the Call. Parts the event lacks keep the
    // Call's defaults.
    void OnHostCall(const Event& e) override
    {
        Call c;
        c.op = e.op;
        c.device = e.device;
        c.ints.assign(e.ints, e.ints + e.int_count);
        for (int i = 0; i < e.text_count; ++i) c.texts.emplace_back(e.texts[i]);
        if (e.bytes != nullptr) c.bytes.assign(e.bytes, e.bytes + e.byte_count);
        if (e.rules != nullptr) c.rules = *e.rules;
        if (e.config != nullptr) c.config = *e.config;
        c.flag = e.flag;
        // Only the address is kept. It can tell which object was passed, but that object may no
        // longer exist when the call is examined.
        c.ref = e.ref;
        host().calls.push_back(std::move(c));
    }
};

class QuietListener final : public Listener {
public:
    void OnHostCall(const Event&) override {}
};

// Builds one report in place; the destructor hands it to the listener, so each
// operation fills only the fields it has and reports at the point it returns.
class Report {
public:
    Report(const char* op, const void* device) { e_.op = op; e_.device = device; }
    // Runs at the end of the full-expression, while the arguments the event points at are still
    // alive. Destructors are noexcept by default, so an exception leaving the listener would end
    // the program. The listener must not be null.
    ~Report() { host().listener->OnHostCall(e_); }
    // A copy would report the same call a second time when destroyed.
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    Report& Ints(std::initializer_list<long long> values)
    {
        // Appends after earlier values, so the total over all calls on one report must fit the
        // event's ints.
        for (long long v : values) e_.ints[e_.int_count++] = v;
        return *this;
    }
    Report& Texts(std::initializer_list<std::string_view> values)
    {
        // Stores views and not strings; the text must last until the report is destroyed.
        for (std::string_view v : values) e_.texts[e_.text_count++] = v;
        return *this;
    }
    Report& Bytes(const unsigned char* data, std::size_t len)
    {
        e_.bytes = data;
        // Null data is reported with length 0, so a listener never sees a length without bytes.
        e_.byte_count = data == nullptr ? 0 : len;
        return *this;
    }
    Report& Rules(const std::vector<rule_value>& rules)
    {
        e_.rules = &rules;
        return *this;
    }
    Report& Config(const Json::Value& config)
    {
        e_.config = &config;
        return *this;
    }
    Report& Flag(bool flag)
    {
        e_.flag = flag;
        return *this;
    }
    Report& Ref(const void* ref)
    {
        e_.ref = ref;
        return *this;
    }

private:
    Event e_;
};

}  // namespace

Listener::~Listener() = default;

// A shared instance without state of its own: what it records goes to host().calls.
Listener& Recorder()
{
    static RecorderListener instance;
    return instance;
}

Listener& Quiet()
{
    static QuietListener instance;
    return instance;
}

}  // namespace hostsim

using hostsim::host;
using hostsim::Report;

ttime get_ttime(boost::posix_time::ptime t)
{
    ttime out{};
    // Not-a-date-time and the infinities have no calendar fields, so they return as all zeros
    // before any part is taken.
    if (t.is_special()) return out;
    const boost::gregorian::date d = t.date();
    const boost::posix_time::time_duration tod = t.time_of_day();
    const unsigned year = static_cast<unsigned>(d.year());
    // The year is split into two bytes: 2026 is 0x07EA, so year_lo is 0xEA (234) and year_hi is 7.
    // Fractions of a second are dropped further down.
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
//
// Each operation reports itself with one full-expression, so the report
// reaches the listener before anything the operation goes on to do.

SMDVDevice::SMDVDevice() : alarm_seq(0), has_data(0), need_report(false) {}
SMDVDevice::~SMDVDevice() = default;

int SMDVDevice::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& out_written)
{
    // The buffer's contents on entry are reported, at most 16 bytes of them: an out_len of 64
    // shows 16 bytes, though the ints still carry 64. Testing for a positive length first keeps a
    // negative one from turning into a huge size.
    const bool out_seen = out != nullptr && out_len > 0;
    Report("DeviceIoControl", this)
        .Ints({code, in_len, out_len, out_written})
        .Flag(in == nullptr)
        .Ref(&out_written)
        .Bytes(out_seen ? static_cast<const unsigned char*>(out) : nullptr,
               out_seen ? static_cast<std::size_t>(std::min(out_len, 16)) : 0);
    // Neither out nor out_written is changed; the ints hold the value out_written came in with.
    return host().settings.base_ioctl_result;
}

void SMDVDevice::Reset() { Report("SMDVDevice::Reset", this); }

int SMDVDevice::InitV(SMDVDevice* parent, unsigned int data_id, const Json::Value& config)
{
    (void)parent;
    Report("InitV", this).Ints({data_id}).Config(config);
    // Besides the report, the id is the one thing kept; the parent is ignored.
    data_id_ = data_id;
    return 1;
}

int SMDVDevice::Init(std::weak_ptr<SMDController> controller, unsigned int data_id, const Json::Value& config)
{
    (void)controller;
    Report("Init", this).Ints({data_id}).Config(config);
    data_id_ = data_id;
    return 1;
}

int SMDVDevice::InitSetting(const Json::Value& config)
{
    Report("SMDVDevice::InitSetting", this).Config(config);
    return 1;
}

// A plain comparison that sends no report, so it does not show up among the calls.
bool SMDVDevice::IsSupportDevice(const std::string& device_type) const { return device_type == device_type_; }

int SMDVDevice::SendSP(int data_id, const unsigned char* data, unsigned int len, bool immediate)
{
    Report("SendSP", this).Ints({data_id, len}).Bytes(data, len).Flag(immediate);
    return 1;
}

int SMDVDevice::SendDelayData(int data_id)
{
    Report("SendDelayData", this).Ints({data_id});
    return 1;
}

int SMDVDevice::SendDoData(int channel, char value)
{
    // Where char is signed, a value with its top bit set is reported as a negative number.
    Report("SendDoData", this).Ints({channel, value});
    return 1;
}

int SMDVDevice::ReadDi(int channel)
{
    Report("ReadDi", this).Ints({channel});
    return 0;
}

float SMDVDevice::ReadAi(int channel)
{
    Report("ReadAi", this).Ints({channel});
    return 0.0f;
}

float SMDVDevice::Get_SP_Value(unsigned int data_id, const std::string& key)
{
    Report("Get_SP_Value", this).Ints({data_id}).Texts({key});
    return 0.0f;
}

int SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int len)
{
    Report("SaveDeviceHistory", this).Ints({len}).Bytes(data, len);
    return 1;
}

bool SMDVDevice::CheckAOReport(const std::string& key, float value)
{
    // Looked up with find, so asking about an unknown key does not add it; such a key is not due.
    const auto it = host().settings.ao_report.find(key);
    const bool due = it != host().settings.ao_report.end() && it->second;
    std::uint32_t bits = 0;
    // The float travels as its bit pattern, which allows an exact comparison: 1.0f is reported as
    // 0x3F800000, or 1065353216.
    std::memcpy(&bits, &value, sizeof bits);
    Report("CheckAOReport", this).Texts({key}).Ints({bits}).Flag(due);
    return due;
}

int SMDVDevice::CheckThreshold(const std::string& key, const std::string& text, const float& value, int level)
{
    // The value is reported by address and not by content, which shows which variable the caller
    // passed.
    Report("CheckThreshold", this).Texts({key, text}).Ints({level}).Ref(&value);
    return 1;
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules)
{
    // Read once before reporting, so the flag and the returned result agree even if the listener
    // changes the settings.
    const bool due = host().settings.batch_result;
    Report("DoBatchCheckThreshold", this).Rules(rules).Flag(due);
    return due;
}

int SMDVDevice::CheckThresholdBool(int kind, const std::string& key, const std::string& id, const std::string& text,
                                   const std::string& text2, bool state, std::uint16_t seq)
{
    // The device's own alarm_seq is reported next to the seq argument, so the two can be compared.
    Report("CheckThresholdBool", this).Ints({kind, seq, alarm_seq}).Texts({key, id, text, text2}).Flag(state);
    return 1;
}

// ---- SMDSPDevice -----------------------------------------------------------

SMDSPDevice::SMDSPDevice() : serial_flag(0), baud_rate(0) {}
SMDSPDevice::~SMDSPDevice() = default;

void SMDSPDevice::Reset() { Report("Reset", this); }

int SMDSPDevice::Init(std::weak_ptr<SMDController> controller, unsigned int data_id, const Json::Value& config)
{
    // The base class does the reporting, so this gives one "Init" call and not two.
    return SMDVDevice::Init(std::move(controller), data_id, config);
}

int SMDSPDevice::RefreshStatus()
{
    Report("RefreshStatus", this);
    return 1;
}

int SMDSPDevice::process(unsigned char* data, unsigned int len)
{
    Report("process", this).Bytes(data, len);
    return 0;
}

bool SMDSPDevice::IsProcessing() { return false; }
bool SMDSPDevice::IsStalled() { return false; }

int SMDSPDevice::SendData(const unsigned char* data, unsigned int len)
{
    Report("SendData", this).Bytes(data, len);
    // Claims that every byte was sent, whatever the length.
    return static_cast<int>(len);
}

int SMDSPDevice::SendParityData(const unsigned char* data, unsigned int len, EnumParity parity)
{
    Report("SendParityData", this).Ints({parity}).Bytes(data, len);
    return static_cast<int>(len);
}

int SMDSPDevice::OpenPort()
{
    Report("OpenPort", this);
    return host().settings.open_port_result;
}

int SMDSPDevice::ClosePort()
{
    Report("ClosePort", this);
    return 1;
}

// ---- SPModbus --------------------------------------------------------------

SPModbus::SPModbus() : request_state(0), tab_registers{}, tab_bits{} {}
SPModbus::~SPModbus() = default;

int SPModbus::InitSetting(const Json::Value& config)
{
    // Reports under its own name and does not call the base version, which would add a
    // "SMDVDevice::InitSetting" call.
    Report("InitSetting", this).Config(config);
    return host().settings.init_setting_result;
}

// Reported by the base class as "process", and the data goes no further.
int SPModbus::process(unsigned char* data, unsigned int len) { return SMDSPDevice::process(data, len); }

int SPModbus::modbus_read_registers(int addr, int count)
{
    // The report is complete at the semicolon, so any calls the transport causes are recorded
    // after this one. The other three requests keep the same order.
    Report("modbus_read_registers", this).Ints({addr, count});
    // Without a transport the request is only reported. The result is 0 either way, so it says
    // nothing about what the transport did.
    if (host().transport != nullptr) host().transport->read_registers(*this, addr, count);
    return 0;
}

int SPModbus::modbus_read_input_bits(int addr, int count)
{
    Report("modbus_read_input_bits", this).Ints({addr, count});
    if (host().transport != nullptr) host().transport->read_input_bits(*this, addr, count);
    return 0;
}

int SPModbus::modbus_write_register(int addr, int value)
{
    Report("modbus_write_register", this).Ints({addr, value});
    // The transport receives the device itself along with the arguments, so it can tell which unit
    // the write came from.
    if (host().transport != nullptr) host().transport->write_register(*this, addr, value);
    return 0;
}

int SPModbus::modbus_write_bit(int addr, int status)
{
    Report("modbus_write_bit", this).Ints({addr, status});
    if (host().transport != nullptr) host().transport->write_bit(*this, addr, status);
    return 0;
}
