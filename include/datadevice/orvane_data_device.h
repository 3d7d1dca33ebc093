// Base of the record-based drivers: owns the device record and the operating
// mode, completes every poll cycle (publish, alarm points, threshold checks,
// history) and takes the template's part of the configuration.
//
// Record must be a packed plain structure with a 32-bit `data_id` field and a
// 7-byte `ttime` field `stamp`. Packed records put fields at any offset and the
// gateway's processor faults on unaligned loads and stores, so those fields
// are only ever reached through byte copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <type_traits>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/json.h>

#include "datadevice/json_text.h"
#include "datadevice/leading_int.h"
#include "host/host_types.h"

template <typename Record, typename Protocol, int PublishId>
class OrvaneDataDevice : public Protocol {
    static_assert(std::is_trivially_copyable<Record>::value, "the record is sent and cached as bytes");
    static_assert(sizeof(decltype(Record::data_id)) == 4, "the record starts with a 32-bit data id");
    static_assert(sizeof(decltype(Record::stamp)) == sizeof(ttime), "the record's stamp holds a ttime");

public:
    // The mode that makes InitSetting read the threshold points.
    static constexpr int kModeThresholdSetting = 3;

    OrvaneDataDevice() : Protocol(), record_(), b_mode_(1)
    {
        std::memset(&record_, 0, sizeof record_);
        b_mode_ = 1;
    }

    // The host's text form of LoadFromCache stays reachable beside the
    // override below.
    using Protocol::LoadFromCache;

    int LoadFromCache(const unsigned char* data, int len) override
    {
        if (data == nullptr || len != static_cast<int>(sizeof(Record))) return 0;
        std::memcpy(&record_, data, sizeof(Record));
        this->has_data = 1;
        RoundDone();
        return 1;
    }

    void RoundDone() override
    {
        static const std::string kNoText;

        this->has_data = 1;
        this->last_update = boost::posix_time::second_clock::local_time();
        const ttime stamp = get_ttime(this->last_update);
        std::memcpy(RecordBytes() + offsetof(Record, stamp), &stamp, sizeof stamp);

        this->SendSP(PublishId, RecordBytes(), sizeof(Record), false);
        this->Reset();
        this->alarm_seq = 1;
        this->need_report = false;
        RunCheckThreshold();

        for (const std::string& key : this->ao_keys) {
            const auto it = this->ao_values.find(key);
            if (it == this->ao_values.end()) continue;
            // Every key is checked even once a report is due: the host keeps
            // per-key state in these calls.
            const bool due = this->CheckAOReport(key, it->second);
            this->need_report = due || this->need_report;
            this->CheckThreshold(key, kNoText, it->second, 1);
        }

        std::cout << "rvSize is " << static_cast<std::ptrdiff_t>(this->pending_rules.size()) << std::endl;
        const bool due = this->DoBatchCheckThreshold(this->pending_rules);
        this->need_report = due || this->need_report;

        this->SaveDeviceHistory(RecordBytes(), sizeof(Record));
        this->pending_rules.clear();
    }

    ~OrvaneDataDevice() override = default;

    int InitSetting(const Json::Value& config) override
    {
        const std::uint32_t data_id = this->data_id_;
        std::memcpy(RecordBytes() + offsetof(Record, data_id), &data_id, sizeof data_id);

        std::string text;
        const Json::Value& app = orvane::Member(config, "appSetting");
        if (app.isObject() && orvane::TextOf(orvane::Member(app, "b_mode"), text)) {
            b_mode_ = orvane::ParseLeadingInt(text).value;
            std::cout << "InitSetting " << data_id << " b_mode_:" << b_mode_ << std::endl;
        }

        if (b_mode_ == kModeThresholdSetting) {
            std::cout << "here 1" << std::endl;
            const Json::Value& points = orvane::Member(config, "thresholdSetting");
            if (!points.isNull()) {
                std::cout << "here 2" << std::endl;
                // An array or a scalar holds no threshold points.
                if (points.isObject()) {
                    for (auto it = points.begin(); it != points.end(); ++it) ReadThresholdPoint(it.key().asString(), *it);
                }
            }
        }

        return Protocol::InitSetting(config);
    }

    // The driver's own alarm points, run once in every cycle completion.
    virtual void RunCheckThreshold() {}

protected:
    unsigned char* RecordBytes() { return reinterpret_cast<unsigned char*>(&record_); }

    Record record_;
    std::int32_t b_mode_;
    std::map<std::string, std::string> alarm_ids;
    std::map<std::string, std::string> signal_names;

private:
    void ReadThresholdPoint(const std::string& key, const Json::Value& point)
    {
        static const char* const kIdentityMembers[] = {"NMAlarmID", "ID", "SignalNumber"};

        std::cout << "here " << key << std::endl;
        if (!point.isObject()) return;

        std::string text;
        if (orvane::TextOf(orvane::Member(point, "SignalName"), text)) signal_names[key] = text;

        std::string identity;
        for (const char* member : kIdentityMembers) {
            if (orvane::TextOf(orvane::Member(point, member), text))
                identity += text;
            else
                std::cout << this->data_id_ << " " << member << " is missing" << std::endl;
            identity += ';';
        }

        std::cout << "mobile:" << key << ":" << identity << " level:" << this->threshold_levels[key]
                  << " value:" << this->threshold_values[key] << std::endl;
        alarm_ids[key] = identity;
    }
};
