/*
 * Keeps the latest state of a run in memory and writes it as Prometheus text on demand. The event
 * methods each change state_ under mutex_: a record replaces a unit's values, a miss or a dropped
 * client adds to a count, and a round or a line event moves the time points that durations are
 * later measured from. Collect copies that state under the same lock and builds the metric
 * families from the copy, with the profiles' named values first and the fixed families after them,
 * and Text serializes the result. The units are set at construction, and a record or a miss for an
 * unknown slave is ignored.
 */
#include "desk/metrics.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

namespace desk {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The type set here also decides which field Series fills, so it has to be right before the first
// series is added.
MetricFamily Family(const char* name, const char* help, MetricType type)
{
    MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    return f;
}

// One series of a family. A scrape makes thousands, so the labels are moved
// in, and sorted only when they come out of order.
ClientMetric& Series(MetricFamily& family, std::vector<ClientMetric::Label> labels, double value)
{
    ClientMetric& m = family.metric.emplace_back();
    m.label = std::move(labels);
    // In name order, as a registry writes them.
    if (!std::is_sorted(m.label.begin(), m.label.end())) std::sort(m.label.begin(), m.label.end());
    // The serializer reads the field that belongs to the family's type; a value put in the other
    // one would be written as 0.
    if (family.type == MetricType::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    // The reference points into the family's vector, so adding another series to that family may
    // invalidate it.
    return m;
}

// A unit's labels (data_id, slave) with others between them: every other
// label's name sorts between those two.
std::vector<ClientMetric::Label> With(const std::vector<ClientMetric::Label>& unit,
                                      std::initializer_list<ClientMetric::Label> more)
{
    // The unit's labels must be the pair data_id and slave, since only the first and the last are
    // taken. With reason between them the result is data_id, reason, slave, already in name order.
    // An address label belongs ahead of data_id, so the register and input series are the ones
    // Series has to sort.
    std::vector<ClientMetric::Label> labels;
    labels.reserve(unit.size() + more.size());
    labels.push_back(unit.front());
    labels.insert(labels.end(), more);
    labels.push_back(unit.back());
    return labels;
}

}  // namespace

Metrics::Metrics(const std::vector<std::pair<int, std::uint32_t>>& units, std::string line, int interval_ms,
                 bool raw_series)
    : line_(std::move(line)), interval_seconds_(interval_ms / 1000.0), raw_series_(raw_series)
{
    // Both time points need a start, because the line's up time and the running round are measured
    // from them before any event has come in.
    state_.line_up_at = state_.round_ended = std::chrono::steady_clock::now();
    state_.units.reserve(units.size());
    for (const auto& [slave, data_id] : units) {
        Unit& u = state_.units.emplace_back();
        u.slave = slave;
        u.data_id = data_id;
    }
}

// The caller must hold mutex_ for as long as it uses the pointer, which leads into state_. The
// first unit with the slave id wins, so a second one with the same id would never be updated.
Metrics::Unit* Metrics::Find(int slave)
{
    for (Unit& u : state_.units)
        if (u.slave == slave) return &u;
    return nullptr;
}

void Metrics::Record(const UnitCycle& unit, const CycleFacts& f, const kelvra::Record& r)
{
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> lock(mutex_);
    Unit* u = Find(unit.slave);
    if (u == nullptr) return;
    // A record from the history is no cycle of this run.
    if (f.cycle > 0) {
        // A record from the history has cycle 0: it fills the values below but leaves the count
        // and the two durations alone. Milliseconds become seconds here, so 250 is kept as 0.25.
        ++u->completed;
        u->cycle_seconds = f.cycle_ms / 1000.0;
        u->floor_seconds = f.wire_floor_ms / 1000.0;
    }
    // Until this is set, a scrape writes only the unit's completed and missed counts. The lock
    // keeps a scrape from seeing the flag before the values that follow are in place.
    u->have_record = true;
    for (std::size_t i = 0; i < r.registers.size() && i < u->registers.size(); ++i)
        u->registers[i] = r.registers[i].second;
    for (std::size_t i = 0; i < r.inputs.size(); ++i) u->inputs[i] = r.inputs[i] != 0 ? 1 : 0;
    for (std::size_t i = 0; i < kelvra::kAlarmPoints.size(); ++i) {
        // The same two tests as for the alarms of a JSON line, so the page and the metrics agree
        // on a point's state and on whether it is reported.
        u->alarms[i] = AlarmOn(unit, r, i) ? 1 : 0;
        u->reported[i] = unit.reported[i] >= 0;
    }
    // Only the pointer is kept, and a scrape reads the names through it after the lock is
    // released, so the profile must stay alive and unchanged while scrapes can run.
    u->profile = unit.profile;
    if (u->profile != nullptr) {
        // Values keep the profile's order; NamedValues pairs them with their families by index.
        u->values.resize(u->profile->values.size());
        for (std::size_t i = 0; i < u->values.size(); ++i) u->values[i] = u->profile->values[i].Of(r);
    }
    // The wall clock gives the timestamp others can compare; the age comes from the steady clock
    // below, which a clock adjustment cannot move.
    u->stamp_seconds = now;
    u->recorded = std::chrono::steady_clock::now();
}

void Metrics::Missed(const UnitCycle& unit, master::Fault why)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The fault's number is the index, and UnitSeries reads kFaultNames with the same index, so
    // the two orders must match.
    if (Unit* u = Find(unit.slave)) ++u->missed[static_cast<std::size_t>(why)];
}

void Metrics::Round(const RoundFacts& f)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.round_seconds = f.seconds;
    // RunSeries measures the round under way from this moment and writes the larger figure: after
    // a round of 2 s, a scrape 1 s later gives 2 and a scrape 5 s later gives 5.
    state_.round_ended = std::chrono::steady_clock::now();
}

void Metrics::Line(const LineFacts& f)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a change from down to up moves the start. A repeated up event leaves it, so the up time
    // does not fall back to 0 while the line holds.
    if (f.up && !state_.line_up) state_.line_up_at = std::chrono::steady_clock::now();
    state_.line_up = f.up;
}

void Metrics::EventClients(int connected)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The number connected replaces the last one, while drops below add up, hence a gauge for one
    // and a counter for the other.
    state_.event_clients = connected;
}

void Metrics::EventClientDropped()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++state_.event_clients_dropped;
}

// The families of one scrape besides the named values', in the order it
// writes them.
struct Metrics::Families {
    MetricFamily registers = Family("orvane_unit_register",
                                    "Holding register of the unit as it served it, raw 16-bit value", MetricType::Gauge);
    MetricFamily inputs = Family("orvane_unit_input", "Discrete input of the unit, 0 or 1", MetricType::Gauge);
    MetricFamily alarms = Family("orvane_unit_alarm",
                                 "Alarm point of the unit as the driver reports it, 0 or 1; name says what the point "
                                 "means; reported=\"false\": the driver reports none for it in this mode, and the "
                                 "value is its input's",
                                 MetricType::Gauge);
    MetricFamily completed = Family("orvane_unit_cycles_completed_total",
                                    "Poll cycles that completed and published a record", MetricType::Counter);
    MetricFamily missed = Family("orvane_unit_cycles_missed_total",
                                 "Poll cycles that were due and did not complete, by reason (line_lost: a round "
                                 "due while the line was gone)",
                                 MetricType::Counter);
    MetricFamily cycle = Family("orvane_unit_last_cycle_seconds",
                                "Time of the last completed cycle, from RefreshStatus to the last answer",
                                MetricType::Gauge);
    MetricFamily floor = Family("orvane_unit_wire_floor_seconds",
                                "Least time a cycle takes at the line's speed; 0 over TCP", MetricType::Gauge);
    MetricFamily stamp = Family("orvane_unit_last_record_timestamp_seconds",
                                "When the unit's last record was published, seconds since the epoch",
                                MetricType::Gauge);
    MetricFamily age = Family("orvane_unit_last_record_age_seconds",
                              "How long ago the unit's last record was published, at this scrape; by the host's "
                              "monotonic clock, so it needs no clock agreement with the server",
                              MetricType::Gauge);
    MetricFamily line = Family("orvane_line_up", "1 while the line to the units is there, 0 while it is gone",
                               MetricType::Gauge);
    MetricFamily interval = Family("orvane_poll_interval_seconds",
                                   "Time from one poll round's start to the next, as configured; 0: unpaced",
                                   MetricType::Gauge);
    MetricFamily round = Family("orvane_poll_round_seconds",
                                "Time the last whole round of every unit took, or the running round so far where "
                                "that is longer; a round is due every max(orvane_poll_interval_seconds, this)",
                                MetricType::Gauge);
    MetricFamily line_up_for = Family("orvane_line_up_seconds",
                                      "How long the line has been there, since the start or since it came back; "
                                      "0 while it is gone",
                                      MetricType::Gauge);
    MetricFamily clients =
        Family("orvane_http_event_clients", "Browsers connected to the live event stream", MetricType::Gauge);
    MetricFamily dropped = Family("orvane_http_event_clients_dropped_total",
                                  "Event stream clients dropped because they did not read", MetricType::Counter);

    // Those with a series, moved out.
    void MoveTo(std::vector<MetricFamily>& out)
    {
        // This list sets the order of output, and a family left out of it is never written. It
        // holds pointers so that the members themselves are moved from, which means MoveTo can be
        // called once per Families.
        for (MetricFamily* f : {&registers, &inputs, &alarms, &completed, &missed, &cycle, &floor, &stamp, &age,
                                &line, &line_up_for, &interval, &round, &clients, &dropped})
            if (!f->metric.empty()) out.push_back(std::move(*f));
    }
};

std::vector<MetricFamily> Metrics::Collect() const
{
    // The moment of this scrape; the text is written from it without the
    // lock, so a scrape holds up the polling thread for a copy only.
    State now;
    std::chrono::steady_clock::time_point at;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now = state_;
        // Read under the lock, as the steady time points in the copy were when events set them, so
        // none is later than this and no age comes out negative.
        at = std::chrono::steady_clock::now();
    }
    Families families;
    for (const Unit& u : now.units) UnitSeries(u, at, families);
    RunSeries(now, at, families);

    std::vector<MetricFamily> out;
    // Room for the fixed families in MoveTo's list; those of named values come on top and may make
    // the vector grow.
    out.reserve(15);
    NamedValues(now.units, out);
    families.MoveTo(out);
    return out;
}

void Metrics::UnitSeries(const Unit& u, std::chrono::steady_clock::time_point at, Families& f) const
{
    const std::vector<ClientMetric::Label> unit{{"data_id", std::to_string(u.data_id)},
                                                {"slave", std::to_string(u.slave)}};
    Series(f.completed, unit, static_cast<double>(u.completed));
    // Every reason gets a series even at 0, so that a rate over it sees the first miss as a rise
    // from 0 and not as a new series.
    for (std::size_t i = 0; i < master::kFaultNames.size(); ++i)
        Series(f.missed, With(unit, {{"reason", master::kFaultNames[i]}}), static_cast<double>(u.missed[i]));
    // Zeros written before the first record would read as measured values.
    if (!u.have_record) return;
    Series(f.cycle, unit, u.cycle_seconds);
    Series(f.floor, unit, u.floor_seconds);
    Series(f.stamp, unit, u.stamp_seconds);
    Series(f.age, unit, std::chrono::duration<double>(at - u.recorded).count());
    // Raw registers and inputs are written for a unit without a profile, which has no named
    // values, and for the others only where raw_series_ is set.
    if (u.profile == nullptr || raw_series_) RawSeries(u, unit, f.registers, f.inputs);
    for (std::size_t i = 0; i < kelvra::kAlarmPoints.size(); ++i) {
        const kelvra::AlarmPoint& p = kelvra::kAlarmPoints[i];
        Series(f.alarms,
               With(unit, {{"input", std::to_string(p.input)},
                           {"key", p.key},
                           {"name", p.gloss},
                           {"reported", u.reported[i] ? "true" : "false"}}),
               u.alarms[i]);
    }
}

void Metrics::RunSeries(const State& now, std::chrono::steady_clock::time_point at, Families& f) const
{
    Series(f.line, {{"line", line_}}, now.line_up ? 1 : 0);
    // While the line is gone this is 0, and line_up_at keeps its old time until the line returns.
    Series(f.line_up_for, {{"line", line_}},
           now.line_up ? std::chrono::duration<double>(at - now.line_up_at).count() : 0.0);
    Series(f.interval, {}, interval_seconds_);
    // A round that runs long (the first of many units, one where units time
    // out, one after the line came back) is known to take at least what it
    // has taken so far: a rule that counts in rounds waits for it.
    Series(f.round, {}, std::max(now.round_seconds, std::chrono::duration<double>(at - now.round_ended).count()));
    Series(f.clients, {}, now.event_clients);
    Series(f.dropped, {}, static_cast<double>(now.event_clients_dropped));
}

void Metrics::RawSeries(const Unit& u, const std::vector<ClientMetric::Label>& unit, MetricFamily& registers,
                        MetricFamily& inputs)
{
    // The index runs on across the blocks while the address starts anew in each: with blocks of 3
    // from 10 and 2 from 40, address 40 is index 3. The stored registers must therefore lie in
    // block order.
    std::size_t r = 0;
    for (const kelvra::RegisterBlock& b : kelvra::kRegisterBlocks)
        for (int a = b.first; a < b.first + b.count; ++a, ++r)
            Series(registers, With(unit, {{"address", std::to_string(a)}}), u.registers[r]);
    for (int i = 0; i < kelvra::kInputCount; ++i)
        Series(inputs, With(unit, {{"address", std::to_string(kelvra::kFirstInput + i)}}),
               u.inputs[static_cast<std::size_t>(i)]);
}

void Metrics::NamedValues(const std::vector<Unit>& units, std::vector<MetricFamily>& out) const
{
    // Units of one profile share it, so its values' families are found once
    // per profile, not once per unit.
    const kelvra::Profile* mapped = nullptr;
    // Entry i is the place in out of the family for the profile's value i. Places are kept, not
    // pointers, because push_back may move the families.
    std::vector<std::size_t> family_of;
    const std::size_t first = out.size();
    for (const Unit& u : units) {
        if (u.profile == nullptr || !u.have_record) continue;
        // Only the last profile is remembered. Units in the order A, B, A look A up twice, but the
        // search by name finds its families again and adds none.
        if (u.profile != mapped) {
            mapped = u.profile;
            family_of.clear();
            for (const kelvra::NamedValue& v : u.profile->values) {
                // A metric name may appear only once in the text, so profiles that share a name
                // share a family, and the help is that of the first to bring it.
                std::size_t f = first;
                while (f < out.size() && out[f].name != v.metric) ++f;
                if (f == out.size()) {
                    const std::string help =
                        !v.help.empty() ? v.help
                                        : (v.is_input ? "Discrete input " + std::to_string(v.address) + ", 0 or 1"
                                                      : "Holding register " + std::to_string(v.address) + " scaled");
                    out.push_back(Family(v.metric.c_str(), help.c_str(), MetricType::Gauge));
                }
                family_of.push_back(f);
            }
        }
        const std::vector<ClientMetric::Label> labels{{"data_id", std::to_string(u.data_id)},
                                                      {"slave", std::to_string(u.slave)}};
        for (std::size_t i = 0; i < family_of.size() && i < u.values.size(); ++i)
            Series(out[family_of[i]], labels, u.values[i]);
    }
}

// Each call takes its own snapshot and holds the lock only inside Collect, so it can run on
// another thread than the events.
std::string Metrics::Text() const { return prometheus::TextSerializer().Serialize(Collect()); }

}  // namespace desk
