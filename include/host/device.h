// The host framework's device classes, as drivers see them. The host process
// provides the bodies of every operation declared here without one; the
// inline bodies are defaults that each driver carries itself.
//
// Inheritance is single throughout, and the order of the virtual operations
// below is the order of the host's virtual tables: a driver built against
// these declarations must lay its objects out exactly as the host does.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <json/json.h>

#include "host/host_api.h"
#include "host/host_types.h"

class HOST_API VDeviceInterface {
public:
    VDeviceInterface();

    virtual float Get_Value(unsigned int data_id, const std::string& key) const
    {
        (void)data_id;
        (void)key;
        throw std::out_of_range("数据未就绪");
    }
    virtual int LoadFromCache(const std::string& data)
    {
        // A cache entry too large for an int cannot be a record; -1 is
        // refused like any other wrong length.
        const int len = data.size() > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(data.size());
        return LoadFromCache(reinterpret_cast<const unsigned char*>(data.data()), len);
    }
    virtual int LoadFromCache(const unsigned char* data, int len) = 0;
    virtual std::uint32_t DataId() const { return data_id_; }
    virtual std::string DeviceType() const { return device_type_; }
    virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& out_written) = 0;
    virtual void RoundDone() = 0;
    virtual std::uint8_t UseControllerDb() { return controller_db_; }
    virtual ~VDeviceInterface();

    std::uint32_t data_id_;
    std::string device_type_;
    std::uint8_t controller_db_;
};

class HOST_API SMDVDevice : public VDeviceInterface {
public:
    SMDVDevice();
    ~SMDVDevice() override;

    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& out_written) override;

    virtual void Reset();
    virtual int InitV(SMDVDevice* parent, unsigned int data_id, const Json::Value& config);
    virtual int Init(std::weak_ptr<SMDController> controller, unsigned int data_id, const Json::Value& config);
    virtual int InitSetting(const Json::Value& config);
    virtual bool IsSupportDevice(const std::string& device_type) const;
    virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned int data_id)
    {
        (void)data_id;
        return std::shared_ptr<SMDVDevice>();
    }
    virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices()
    {
        return std::vector<std::shared_ptr<SMDVDevice>>();
    }
    virtual int SendSP(int data_id, const unsigned char* data, unsigned int len, bool immediate);
    virtual int SendDelayData(int data_id);
    virtual int SendDoData(int channel, char value);
    virtual int ReadDi(int channel);
    virtual float ReadAi(int channel);
    virtual float Get_SP_Value(unsigned int data_id, const std::string& key);

    // Device history: one saved copy of the record per completed cycle.
    int SaveDeviceHistory(const unsigned char* data, unsigned int len);
    // Analog value checks; true when a report is due.
    bool CheckAOReport(const std::string& key, float value);
    int CheckThreshold(const std::string& key, const std::string& text, const float& value, int level);
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
    // One discrete alarm point: kind, threshold key, identifier, two texts,
    // state and sequence number.
    int CheckThresholdBool(int kind, const std::string& key, const std::string& id, const std::string& text,
                           const std::string& text2, bool state, std::uint16_t seq);

    std::uint16_t alarm_seq;
    boost::posix_time::ptime last_update;
    std::uint8_t has_data;
    bool need_report;
    std::vector<rule_value> pending_rules;
    std::vector<std::string> ao_keys;
    std::map<std::string, float> ao_values;
    std::map<std::string, int> threshold_levels;
    std::map<std::string, float> threshold_values;
};

class HOST_API SMDSPDevice : public SMDVDevice {
public:
    SMDSPDevice();
    ~SMDSPDevice() override;

    void Reset() override;
    int Init(std::weak_ptr<SMDController> controller, unsigned int data_id, const Json::Value& config) override;

    virtual int RefreshStatus();
    virtual int process(unsigned char* data, unsigned int len);
    virtual bool IsProcessing();
    virtual bool IsStalled();
    virtual int SendData(const unsigned char* data, unsigned int len);
    virtual int SendParityData(const unsigned char* data, unsigned int len, EnumParity parity);
    virtual int OpenPort();
    virtual int ClosePort();

    std::uint8_t serial_flag;
    int baud_rate;
};
