// The desk host's cycles as Prometheus metrics, for a site's monitoring
// server to scrape from /metrics. The polling thread only copies each
// event's numbers in under a lock; a scrape takes a copy of them all under
// that lock, so every series of one scrape is of the same moment, and
// writes the text from the copy on the server's thread.
//
//   orvane_<name>[_<unit>]{slave,data_id}                 a value the unit's profile names; a state 0/1
//   orvane_unit_register{slave,data_id,address}           holding register, raw (units without a profile)
//   orvane_unit_input{slave,data_id,address}              discrete input, 0/1 (units without a profile)
//   orvane_unit_alarm{slave,data_id,input,key,name,reported}  alarm point, 0/1; name in words;
//                                                          reported="false": read from the input, the
//                                                          driver reports none for it in this mode
//   orvane_unit_cycles_completed_total{slave,data_id}
//   orvane_unit_cycles_missed_total{slave,data_id,reason}  one series per master::Fault, by its name
//   orvane_unit_last_cycle_seconds, orvane_unit_wire_floor_seconds
//   orvane_unit_last_record_timestamp_seconds
//   orvane_unit_last_record_age_seconds                    at the scrape, by the host's own clock
//   orvane_line_up{line}                                   1 while the line is there, else 0
//   orvane_line_up_seconds{line}                           how long it has been there; 0 while gone
//   orvane_poll_interval_seconds                           from one round's start to the next
//   orvane_poll_round_seconds                              the last whole round's time, or the
//                                                          running round's so far where longer; a
//                                                          round is due every max(interval, this)
//   orvane_http_event_clients, orvane_http_event_clients_dropped_total
//
// A unit's counters and the line's gauge exist from the first scrape, so
// that increase() and rate() see the first miss; its values appear with its
// first record, as a register read as 0 would be a reading nobody made.
//
// A unit with a profile has its named values instead of the raw register and
// input series, which are 102 of its 140 series and which nobody queries by
// address; raw_series keeps them as well.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "desk/observer.h"
#include "record/kelvra_record.h"

namespace desk {

class Metrics final : public prometheus::Collectable {
public:
    // The units as (slave, data id), the line's name as the runner reports
    // it ("/dev/ttyUSB0", "127.0.0.1:5020") and the rounds' interval, which
    // says how old a record may grow before it is stale. The line counts as
    // up until the runner says otherwise: the host does not start without
    // it.
    Metrics(const std::vector<std::pair<int, std::uint32_t>>& units, std::string line, int interval_ms,
            bool raw_series = false);

    // Polling thread only. Events of a unit not given at construction are
    // left out, as the page leaves them out.
    void Record(const UnitCycle& unit, const CycleFacts& facts, const kelvra::Record& record);
    void Missed(const UnitCycle& unit, master::Fault why);
    void Line(const LineFacts& facts);
    void Round(const RoundFacts& facts);
    // The event stream's clients, from the server's threads.
    void EventClients(int connected);
    void EventClientDropped();

    // Any thread.
    std::vector<prometheus::MetricFamily> Collect() const override;
    // The text exposition format.
    std::string Text() const;

private:
    struct Unit {
        int slave = 0;
        std::uint32_t data_id = 0;
        std::uint64_t completed = 0;
        std::array<std::uint64_t, master::kFaultNames.size()> missed{};  // by master::Fault
        bool have_record = false;
        double cycle_seconds = 0;
        double floor_seconds = 0;
        double stamp_seconds = 0;
        std::chrono::steady_clock::time_point recorded{};  // for the age, whatever the wall clock does
        std::array<std::uint16_t, kelvra::kRecordRegisterCount> registers{};  // in the record's order
        std::array<std::uint8_t, kelvra::kInputCount> inputs{};
        std::array<std::uint8_t, kelvra::kAlarmPoints.size()> alarms{};
        const kelvra::Profile* profile = nullptr;  // the run's, as the unit's cycles carry it
        std::vector<double> values;                // in the profile's order
        std::array<bool, kelvra::kAlarmPoints.size()> reported{};  // by the driver, not read from the input
    };
    struct State {
        std::vector<Unit> units;
        bool line_up = true;
        std::chrono::steady_clock::time_point line_up_at{};  // since the start, or since it came back
        double round_seconds = 0;                            // 0 until a round has run whole
        std::chrono::steady_clock::time_point round_ended{};  // the last whole round's end, or the start
        int event_clients = 0;
        std::uint64_t event_clients_dropped = 0;
    };
    Unit* Find(int slave);

    struct Families;
    // A unit's series but its named values'.
    void UnitSeries(const Unit& u, std::chrono::steady_clock::time_point at, Families& families) const;
    // The line's, the rounds' and the event stream's.
    void RunSeries(const State& now, std::chrono::steady_clock::time_point at, Families& families) const;

    // A unit's raw register and input series.
    static void RawSeries(const Unit& u, const std::vector<prometheus::ClientMetric::Label>& unit,
                          prometheus::MetricFamily& registers, prometheus::MetricFamily& inputs);
    // The named values' families, one per metric name of any unit's profile.
    void NamedValues(const std::vector<Unit>& units, std::vector<prometheus::MetricFamily>& out) const;

    const std::string line_;
    const double interval_seconds_;
    const bool raw_series_;
    mutable std::mutex mutex_;  // guards state_
    State state_;
};

}  // namespace desk
