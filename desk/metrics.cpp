/*
 * Turns poll results into Prometheus series. The constructor registers one family per metric name
 * in a registry this class holds, and For adds a unit's labelled series when a record or a missed
 * cycle first names its slave id. Record and Missed then write through the pointers kept for that
 * unit, so the label sets are not rebuilt each cycle. Text collects what the registry holds at
 * that moment. The map of units has no lock, so the two calls that reach it must stay on one
 * thread.
 */
#include "desk/metrics.h"

#include <chrono>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace desk {
namespace {

// What a missed cycle's reason is counted under: its kind without the
// detail in brackets ("no answer (timeout 500 ms)" counts as "no answer"),
// so that the reason label keeps a handful of values.
std::string ReasonLabel(const std::string& reason)
{
    // The space is part of the match, so the label ends without a blank: in "no answer (timeout
    // 500 ms)" it is found at 9 and the first 9 characters are kept.
    const auto bracket = reason.find(" (");
    return bracket == std::string::npos ? reason : reason.substr(0, bracket);
}

}  // namespace

Metrics::Metrics() : registry_(std::make_shared<prometheus::Registry>())
{
    // Register returns a reference to a family the registry owns. The raw pointers kept below are
    // valid only as long as registry_ lives.
    auto& r = *registry_;
    register_ = &prometheus::BuildGauge()
                     .Name("orvane_unit_register")
                     .Help("Holding register of the unit as it served it, raw 16-bit value")
                     .Register(r);
    input_ = &prometheus::BuildGauge().Name("orvane_unit_input").Help("Discrete input of the unit, 0 or 1").Register(r);
    alarm_ = &prometheus::BuildGauge()
                  .Name("orvane_unit_alarm")
                  .Help(
                      "Alarm point of the unit as the driver reports it (from its input where this mode reports "
                      "none), 0 or 1")
                  .Register(r);
    completed_ = &prometheus::BuildCounter()
                      .Name("orvane_unit_cycles_completed_total")
                      .Help("Poll cycles that completed and published a record")
                      .Register(r);
    missed_ = &prometheus::BuildCounter()
                   .Name("orvane_unit_cycles_missed_total")
                   .Help("Poll cycles that did not complete, by reason")
                   .Register(r);
    cycle_ = &prometheus::BuildGauge()
                  .Name("orvane_unit_last_cycle_seconds")
                  .Help("Time of the last completed cycle, from RefreshStatus to the last answer")
                  .Register(r);
    floor_ = &prometheus::BuildGauge()
                  .Name("orvane_unit_wire_floor_seconds")
                  .Help("Least time a cycle takes at the line's speed; 0 over TCP")
                  .Register(r);
    stamp_ = &prometheus::BuildGauge()
                  .Name("orvane_unit_last_record_timestamp_seconds")
                  .Help("When the unit's last record was published, seconds since the epoch")
                  .Register(r);
    // Adding the empty label set here creates the one series at once, so a scrape shows 0 before
    // any client has connected.
    event_clients_ = &prometheus::BuildGauge()
                          .Name("orvane_http_event_clients")
                          .Help("Browsers connected to the live event stream")
                          .Register(r)
                          .Add({});
    event_clients_dropped_ = &prometheus::BuildCounter()
                                  .Name("orvane_http_event_clients_dropped_total")
                                  .Help("Event stream clients dropped because they did not read")
                                  .Register(r)
                                  .Add({});
}

Metrics::~Metrics() = default;

// Looks a unit up by slave id alone; the data_id label stays that of the first call. References
// into the std::map survive later insertions.
Metrics::Unit& Metrics::For(const UnitCycle& u)
{
    auto found = units_.find(u.slave);
    if (found != units_.end()) return found->second;
    Unit& m = units_[u.slave];
    const prometheus::Labels unit{{"slave", std::to_string(u.slave)}, {"data_id", std::to_string(u.data_id)}};
    auto with = [&unit](const char* name, const std::string& value) {
        prometheus::Labels l = unit;
        l[name] = value;
        return l;
    };
    m.completed = &completed_->Add(unit);
    m.cycle = &cycle_->Add(unit);
    m.floor = &floor_->Add(unit);
    m.stamp = &stamp_->Add(unit);
    // The blocks are flattened into one list, since Record matches gauges to registers by
    // position. A block with first 10 and count 3 adds addresses 10, 11 and 12.
    for (const kelvra::RegisterBlock& b : kelvra::kRegisterBlocks)
        for (int a = b.first; a < b.first + b.count; ++a)
            m.registers.push_back(&register_->Add(with("address", std::to_string(a))));
    for (int i = 0; i < kelvra::kInputCount; ++i)
        m.inputs[static_cast<std::size_t>(i)] = &input_->Add(with("address", std::to_string(kelvra::kFirstInput + i)));
    // Indexed like kAlarmPoints, because Record passes the same index to AlarmOn.
    for (std::size_t i = 0; i < kelvra::kAlarmPoints.size(); ++i) {
        prometheus::Labels l = with("input", std::to_string(kelvra::kAlarmPoints[i].input));
        l["key"] = kelvra::kAlarmPoints[i].key;
        m.alarms[i] = &alarm_->Add(l);
    }
    return m;
}

void Metrics::Record(const UnitCycle& u, const CycleFacts& f, const kelvra::Record& r)
{
    Unit& m = For(u);
    // A record from the history is no cycle of this run.
    if (f.cycle > 0) {
        m.completed->Increment();
        // Milliseconds become seconds, the unit in the metric's name: 250 ms is set as 0.25.
        m.cycle->Set(f.cycle_ms / 1000.0);
        m.floor->Set(f.wire_floor_ms / 1000.0);
    }
    // Stops at the shorter list; gauges without a matching register keep their last value.
    for (std::size_t i = 0; i < r.registers.size() && i < m.registers.size(); ++i)
        m.registers[i]->Set(r.registers[i].second);
    for (std::size_t i = 0; i < r.inputs.size(); ++i) m.inputs[i]->Set(r.inputs[i] != 0 ? 1 : 0);
    for (std::size_t i = 0; i < kelvra::kAlarmPoints.size(); ++i) m.alarms[i]->Set(AlarmOn(u, r, i) ? 1 : 0);
    // Taken at the call, for a record from the history too, so it dates the publishing and not the
    // reading.
    m.stamp->Set(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void Metrics::Missed(const UnitCycle& u, const std::string& reason)
{
    // A unit whose first event is a miss gets its other series here as well, and they read 0 until
    // a record arrives.
    Unit& m = For(u);
    const std::string label = ReasonLabel(reason);
    // A reason's series is added with its first miss and its pointer kept, so later misses only
    // increment it.
    auto found = m.missed.find(label);
    if (found == m.missed.end()) {
        prometheus::Labels l{
            {"slave", std::to_string(u.slave)}, {"data_id", std::to_string(u.data_id)}, {"reason", label}};
        found = m.missed.emplace(label, &missed_->Add(l)).first;
    }
    found->second->Increment();
}

// Sets the total the caller passes; it is not a change to add.
void Metrics::EventClients(int connected) { event_clients_->Set(connected); }

void Metrics::EventClientDropped() { event_clients_dropped_->Increment(); }

std::string Metrics::Text() const { return prometheus::TextSerializer().Serialize(registry_->Collect()); }

}  // namespace desk
