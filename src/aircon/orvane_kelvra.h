// Driver of the precision air-conditioning unit: polls it over Modbus into its
// device record, reports its alarm points and carries out control commands.
#pragma once

#include <cstdint>
#include <string>

#include "aircon/orvane_kelvra_data.h"
#include "datadevice/orvane_data_device.h"
#include "host/spmodbus.h"

// Data id under which the host publishes this driver's record.
constexpr int kOrvaneKelvraPublishId = 5314;

class OrvaneKelvra : public OrvaneDataDevice<OrvaneKelvra_Data_t, SPModbus, kOrvaneKelvraPublishId> {
public:
    OrvaneKelvra();

    float Get_Value(unsigned int data_id, const std::string& key) const override;
    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& out_written) override;
    ~OrvaneKelvra() override;
    int RefreshStatus() override;
    int process_payload(SPModbus::tab_type type, unsigned int count) override;
    void RunCheckThreshold() override;

    // A row of the unit's command table (kelvra/unit.h).
    using Command = kelvra::unit::CommandWrite;

private:

    void IssuePollRequest(int step);
    void RunPlainCommand(const Command& command, const unsigned char* in, int in_len);
    int RunJsonCommand(int code, const unsigned char* in, int in_len, void* out, int out_len, int& out_written);
    void Write(const Command& command, int value);

    std::uint16_t write_value;  // value of the last plain or coil command
};
