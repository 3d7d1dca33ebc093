// The desk host's cycles as Prometheus metrics, for a site's monitoring
// server to scrape from /metrics. The polling thread sets the values as
// events arrive; a scrape reads them on the server's thread.
//
//   orvane_unit_register{slave,data_id,address}           holding register, raw
//   orvane_unit_input{slave,data_id,address}              discrete input, 0/1
//   orvane_unit_alarm{slave,data_id,input,key}            alarm point, 0/1
//   orvane_unit_cycles_completed_total{slave,data_id}
//   orvane_unit_cycles_missed_total{slave,data_id,reason}
//   orvane_unit_last_cycle_seconds, orvane_unit_wire_floor_seconds
//   orvane_unit_last_record_timestamp_seconds
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desk/observer.h"
#include "record/kelvra_record.h"

namespace prometheus {
class Counter;
class Gauge;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace desk {

class Metrics {
public:
    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // Polling thread only.
    void Record(const UnitCycle& unit, const CycleFacts& facts, const kelvra::Record& record);
    void Missed(const UnitCycle& unit, const std::string& reason);
    // The event stream's clients, from the server's threads.
    void EventClients(int connected);
    void EventClientDropped();

    // The text exposition format; any thread.
    std::string Text() const;

private:
    struct Unit {
        prometheus::Counter* completed = nullptr;
        prometheus::Gauge* cycle = nullptr;
        prometheus::Gauge* floor = nullptr;
        prometheus::Gauge* stamp = nullptr;
        std::vector<prometheus::Gauge*> registers;  // in the record's order
        std::array<prometheus::Gauge*, kelvra::kInputCount> inputs{};
        std::array<prometheus::Gauge*, kelvra::kAlarmPoints.size()> alarms{};
        std::map<std::string, prometheus::Counter*> missed;  // by reason
    };
    Unit& For(const UnitCycle& unit);

    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Family<prometheus::Gauge>* register_;
    prometheus::Family<prometheus::Gauge>* input_;
    prometheus::Family<prometheus::Gauge>* alarm_;
    prometheus::Family<prometheus::Counter>* completed_;
    prometheus::Family<prometheus::Counter>* missed_;
    prometheus::Family<prometheus::Gauge>* cycle_;
    prometheus::Family<prometheus::Gauge>* floor_;
    prometheus::Family<prometheus::Gauge>* stamp_;
    prometheus::Gauge* event_clients_;
    prometheus::Counter* event_clients_dropped_;
    std::map<int, Unit> units_;  // by slave id
};

}  // namespace desk
