#include "sim/replay.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <modbus/modbus.h>

#include "history/record_reader.h"
#include "record/iso_time.h"
#include "record/kelvra_record.h"
#include "sim/sim_internal.h"

namespace kelvra_sim {

namespace {

// Record times are to the second; a hair of slack keeps a record whose due
// time is a sum of fractions from waiting for the next wake-up.
constexpr double kTimeSlack = 1e-9;
// A loop starts again one recorded second after the last record, the pace
// of a host polling once a second, so that the last record is seen too.
constexpr double kLoopGapSeconds = 1.0;

// The plug-in's poll cycle: the three register blocks, then the inputs. A
// unit has answered a whole cycle when it has answered the input read after
// all three.
constexpr int kInputBlock = 3;
constexpr unsigned kRegisterBlocksRead = 0b111;

int BlockOf(const Request& r)
{
    if (r.function == MODBUS_FC_READ_DISCRETE_INPUTS && r.address == kelvra::kFirstInput &&
        r.count == kelvra::kInputCount)
        return kInputBlock;
    if (r.function != MODBUS_FC_READ_HOLDING_REGISTERS) return -1;
    for (int b = 0; b < static_cast<int>(std::size(kelvra::kRegisterBlocks)); ++b)
        if (kelvra::kRegisterBlocks[b].first == r.address && kelvra::kRegisterBlocks[b].count == r.count) return b;
    return -1;
}

// What a later record sets, laid over what earlier ones set.
void Overlay(history::UnitValues& into, const history::UnitValues& v)
{
    if ((into.has_register & ~v.has_register).none() && (into.has_input & ~v.has_input).none()) {
        into = v;
        return;
    }
    for (std::size_t a = 0; a < v.registers.size(); ++a)
        if (v.has_register[a]) into.registers[a] = v.registers[a];
    for (std::size_t i = 0; i < v.inputs.size(); ++i)
        if (v.has_input[i]) into.inputs[i] = v.inputs[i];
    into.has_register |= v.has_register;
    into.has_input |= v.has_input;
}

std::string List(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

void Put(UnitMap& map, const history::UnitValues& v)
{
    for (int a = 0; a < kelvra::kUnitRegisterCount; ++a)
        if (v.has_register[static_cast<std::size_t>(a)]) map.SetRegister(a, v.registers[static_cast<std::size_t>(a)]);
    for (int i = 0; i < kelvra::kInputCount; ++i)
        if (v.has_input[static_cast<std::size_t>(i)])
            map.SetInput(kelvra::kFirstInput + i, v.inputs[static_cast<std::size_t>(i)]);
}

}  // namespace

struct Replay::Impl {
    // One unit's way through its data id's records.
    struct Player {
        ReplayTrack track;
        std::unique_ptr<history::Recording::Stream> stream;
        history::Recorded next;  // the record that goes in next
        bool has_next = false;
        history::Recorded held;  // the last record due at a wake-up, while the next is skimmed
        std::string next_time;   // the time whose seconds next_seconds holds
        std::int64_t next_seconds = 0;
        bool next_timed = false;
        double due = 0;        // when it goes in, seconds from the start
        double last_due = 0;   // of the record put in last
        unsigned blocks = 0;   // lock-step: blocks of this cycle answered
        bool advance = false;  // lock-step: a whole cycle answered, the next record is due
    };

    ReplayOptions options;
    history::Recording recording;
    std::vector<Player> players;  // one per track, as Tracks() lists them
    std::int64_t base = 0;        // the first record's time
    double offset = 0;            // where the current pass through the recording began
    bool started = false;
    bool said_end = false;
    bool said_backwards = false;
    bool broken = false;
    std::string last_where, last_time;
    history::UnitValues pending;  // PutDue's, kept for its room

    explicit Impl(const ReplayOptions& o) : options(o), recording(o.path) {}

    void Log(const std::string& line) const { WriteLog(options.log, line); }

    double DueAt(std::int64_t t) const { return offset + static_cast<double>(t - base) / options.speed; }

    double DueOf(Player& p, const std::string& time, double floor) const
    {
        // Records saved within one second share their time: read it once.
        if (time != p.next_time) {
            p.next_time = time;
            p.next_timed = kelvra::IsoSeconds(p.next_time, p.next_seconds);
        }
        if (!p.next_timed) return floor;
        // A clock set back (or an edited CSV) plays at once, never earlier
        // than the record before it.
        return std::max(floor, DueAt(p.next_seconds));
    }
    double DueOf(Player& p, double floor) const { return DueOf(p, p.next.time, floor); }

    // The latest recorded time whose records are due by `seconds` ("" for
    // none): every record saved then or earlier is due, as the floor of a
    // clock set back only brings records forward.
    std::string DueThrough(double seconds) const
    {
        const double estimate = static_cast<double>(base) + (seconds + kTimeSlack - offset) * options.speed;
        if (!(estimate >= static_cast<double>(kelvra::kFirstIsoSecond))) return "";
        std::int64_t t = estimate >= static_cast<double>(kelvra::kLastIsoSecond)
                             ? kelvra::kLastIsoSecond
                             : static_cast<std::int64_t>(std::floor(estimate));
        // The same test as Due's, so the two never part on a rounding.
        for (int i = 0; i < 4 && t > kelvra::kFirstIsoSecond && DueAt(t) > seconds + kTimeSlack; ++i) --t;
        for (int i = 0; i < 4 && t < kelvra::kLastIsoSecond && DueAt(t + 1) <= seconds + kTimeSlack; ++i) ++t;
        if (DueAt(t) > seconds + kTimeSlack) return "";
        return kelvra::IsoOfSeconds(t);
    }

    void Fetch(Player& p)
    {
        p.has_next = p.stream->Skim(p.next);
        if (!p.has_next) return;
        p.due = DueOf(p, p.last_due);
        // Played at once all the same, but not in silence: a CSV sorted by
        // another column, or a clock set back, is worth a word. Once: a file
        // sorted wrongly would otherwise say it on every other line. In
        // lock-step the times play no part.
        if (!said_backwards && !options.step && p.next_timed && DueAt(p.next_seconds) < p.last_due) {
            said_backwards = true;
            Log("replay " + options.path + ": " + p.next.where + " (" + p.next.time +
                ") is earlier than the record before it; records out of order play at once, in the order of "
                "the file");
        }
    }

    const history::UnitValues& Values(Player& p, history::Recorded& r)
    {
        if (p.stream->whole()) p.stream->Read(r);
        return r.values;
    }

    void Played(Player& p)
    {
        p.last_due = p.due;
        last_where = p.next.where;
        last_time = p.next.time;
    }

    void PutNext(Player& p, UnitMap* map)
    {
        if (map) Put(*map, Values(p, p.next));
        Played(p);
        Fetch(p);
    }

    bool Due(const Player& p, double seconds) const { return p.has_next && p.due <= seconds + kTimeSlack; }

    // Every record of the player due by `seconds`, put in at once: what the
    // last of them sets, and what earlier ones set that it does not. A dense
    // recording at speed has hundreds due between two requests; of a
    // history's, whole records, only the last is read at all.
    void PutDue(Player& p, UnitMap* map, double seconds)
    {
        if (!Due(p, seconds)) return;
        if (!p.stream->whole()) {
            pending = history::UnitValues{};
            do {
                Overlay(pending, p.next.values);
                Played(p);
                Fetch(p);
            } while (Due(p, seconds));
            if (map) Put(*map, pending);
            return;
        }
        const std::string through = DueThrough(seconds);
        do {
            Played(p);
            std::swap(p.next, p.held);
            if (!through.empty() && p.stream->SkipThrough(through, p.held)) {
                p.last_due = DueOf(p, p.held.time, p.last_due);
                last_where = p.held.where;
                last_time = p.held.time;
            }
            Fetch(p);
        } while (Due(p, seconds));
        if (map) Put(*map, Values(p, p.held));
    }

    bool AllPlayed() const
    {
        for (const Player& p : players)
            if (p.has_next) return false;
        return true;
    }

    void SayEnd()
    {
        if (said_end || options.loop || !AllPlayed()) return;
        said_end = true;
        std::vector<std::string> slaves;
        for (const Player& p : players) slaves.push_back(std::to_string(p.track.slave));
        Log("replay " + options.path + ": end of the recording (" + last_where + ", " + last_time + "); " +
            (slaves.size() == 1 ? "slave " + slaves.front() + " holds its last record"
                                : "slaves " + List(slaves) + " hold their last records"));
    }

    // The window of records asked for, once the options hold.
    static history::Filter Window(const ReplayOptions& options)
    {
        if (!(options.speed > 0) || std::isinf(options.speed))
            throw ReplayUsageError("--speed " + std::to_string(options.speed) + ": must be a finite number above 0");
        const history::Filter window{std::nullopt, options.from, options.to};
        const std::string bad = window.BadBound();
        if (!bad.empty()) throw ReplayUsageError(bad);
        if (window.Backwards()) throw ReplayUsageError("--from " + options.from + " is later than --to " + options.to);
        return window;
    }

    // What the recording holds that does not play, said once at the start.
    void SayLeftOut(const history::Survey& survey) const
    {
        const std::string& path = options.path;
        const std::vector<std::string>& named = recording.named_columns();
        if (!named.empty())
            Log("replay " + path + ": " + std::to_string(named.size()) + " named-value column" +
                (named.size() == 1 ? " (" + named[0] + ") is"
                                   : "s (" + named[0] + " and " + std::to_string(named.size() - 1) + " more) are") +
                " left out; the raw columns are what plays");
        std::uint64_t wrong = 0;
        for (const auto& d : survey.data_ids) wrong += d.wrong_size;
        if (wrong > 0)
            Log("replay " + path + ": " + std::to_string(wrong) + " stored record" + (wrong == 1 ? " is" : "s are") +
                " not " + std::to_string(kelvra::kRecordSize) + " bytes; left out");
    }

    // A track for each data id with records to play: the recording's one,
    // or those the map gives a slave.
    void AddTracks(const history::Survey& survey, const std::string& span)
    {
        std::vector<const history::Survey::DataId*> ids;
        for (const auto& d : survey.data_ids)
            if (d.records > 0) ids.push_back(&d);
        if (!options.map.empty()) {
            AddMapped(ids);
            return;
        }
        if (ids.size() > 1) {
            std::vector<std::string> names;
            for (const auto* d : ids) names.push_back(std::to_string(d->data_id));
            throw ReplayUsageError("replay " + options.path + ": holds data ids " + List(names) + span +
                                   "; say which slave plays which with --map DATA_ID=SLAVE or a --config units file");
        }
        AddTrack({ids.front()->data_id, options.default_slave, ids.front()->records});
    }

    void AddMapped(const std::vector<const history::Survey::DataId*>& ids)
    {
        std::vector<std::string> unmapped;
        for (const auto* d : ids) {
            std::vector<int> to;
            for (const auto& [data_id, slave] : options.map)
                if (data_id == d->data_id && std::find(to.begin(), to.end(), slave) == to.end()) to.push_back(slave);
            if (to.size() > 1)
                throw ReplayUsageError(options.map_source + ": data id " + std::to_string(d->data_id) + " on slaves " +
                                       std::to_string(to[0]) + " and " + std::to_string(to[1]));
            if (to.empty())
                unmapped.push_back(std::to_string(d->data_id) + " (" + std::to_string(d->records) + " records)");
            else
                AddTrack({d->data_id, to.front(), d->records});
        }
        // Some units of a recording of several are a fair ask: those play,
        // and the rest are named once. With none of its data ids asked for,
        // nothing would play.
        if (players.empty())
            throw ReplayUsageError("replay " + options.path + ": no unit in " + options.map_source + " for data id" +
                                   (unmapped.size() > 1 ? "s " : " ") + List(unmapped));
        if (!unmapped.empty())
            Log("replay " + options.path + ": data id" + (unmapped.size() > 1 ? "s " : " ") + List(unmapped) +
                " left out, not in " + options.map_source);
    }

    // One data id a slave, and each slave one the line carries.
    void CheckTracks(const std::vector<int>& slaves) const
    {
        std::map<int, std::uint32_t> on_slave;
        for (const Player& p : players) {
            const ReplayTrack& t = p.track;
            auto [at, fresh] = on_slave.emplace(t.slave, t.data_id);
            if (!fresh)
                throw ReplayUsageError(options.map_source + ": data ids " + std::to_string(at->second) + " and " +
                                       std::to_string(t.data_id) + " both on slave " + std::to_string(t.slave));
            if (!slaves.empty() && std::find(slaves.begin(), slaves.end(), t.slave) == slaves.end()) {
                std::vector<std::string> have;
                for (int s : slaves) have.push_back(std::to_string(s));
                throw ReplayUsageError("replay " + options.path + ": data id " + std::to_string(t.data_id) +
                                       " plays slave " + std::to_string(t.slave) +
                                       ", which the line does not carry (slaves " + List(have) + ")");
            }
        }
    }

    // Each track's stream at its first record.
    void Begin(const history::Filter& window)
    {
        // Times count from the first record played, whichever unit it is for.
        {
            auto all = recording.Open(window);
            history::Recorded first;
            if (all->Next(first)) kelvra::IsoSeconds(first.time, base);
        }
        for (Player& p : players) p.stream = recording.Open(history::Filter{p.track.data_id, options.from, options.to});
        for (Player& p : players) Fetch(p);
    }

    void AddTrack(const ReplayTrack& t)
    {
        Player p;
        p.track = t;
        players.push_back(std::move(p));
    }

    double ApplyTimed(double seconds, UnitMaps& units)
    {
        // At most one pass starts again per call: a loop much faster than
        // the wake-ups comes round once a wake-up, never in a spin.
        for (bool rewound = false;; rewound = true) {
            for (Player& p : players) PutDue(p, units.Find(p.track.slave), seconds);
            if (!AllPlayed() || !options.loop || rewound) break;
            double end = offset;
            for (const Player& p : players) end = std::max(end, p.last_due);
            offset = end + kLoopGapSeconds / options.speed;
            for (Player& p : players) {
                p.stream->Rewind();
                p.last_due = offset;
                Fetch(p);
            }
        }
        SayEnd();
        double next = kNever;
        for (const Player& p : players)
            if (p.has_next) next = std::min(next, p.due);
        return next;
    }

    double ApplyStep(UnitMaps& units)
    {
        for (Player& p : players) {
            if (!started) {
                PutNext(p, units.Find(p.track.slave));
                continue;
            }
            if (!p.advance) continue;
            p.advance = false;
            UnitMap* map = units.Find(p.track.slave);
            if (!p.has_next && options.loop) {
                p.stream->Rewind();
                Fetch(p);
            }
            if (p.has_next) PutNext(p, map);
        }
        SayEnd();
        return kNever;
    }
};

Replay::Replay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Replay::~Replay() = default;

std::unique_ptr<Replay> Replay::Open(const ReplayOptions& options, const std::vector<int>& slaves)
{
    const history::Filter window = Impl::Window(options);
    auto m = std::make_unique<Impl>(options);
    const history::Survey survey = m->recording.Look(window);
    std::string span;
    if (!options.from.empty()) span += " from " + options.from;
    if (!options.to.empty()) span += " to " + options.to;
    if (survey.records == 0) throw history::Error("replay " + options.path + ": no records to play" + span);
    m->SayLeftOut(survey);
    m->AddTracks(survey, span);
    m->CheckTracks(slaves);
    m->Begin(window);
    return std::unique_ptr<Replay>(new Replay(std::move(m)));
}

std::vector<ReplayTrack> Replay::Tracks() const
{
    std::vector<ReplayTrack> tracks;
    for (const Impl::Player& p : impl_->players) tracks.push_back(p.track);
    return tracks;
}

double Replay::Apply(double seconds, UnitMaps& units)
{
    Impl& m = *impl_;
    if (m.broken) return kNever;
    try {
        const double next = m.options.step ? m.ApplyStep(units) : m.ApplyTimed(seconds, units);
        m.started = true;
        return next;
    } catch (const history::Error& e) {
        // The file changed or failed under a running replay: what was played
        // stays, and serving goes on.
        m.broken = true;
        m.Log(std::string(e.what()) + "; replay stopped, the units hold what was played");
        return kNever;
    }
}

void Replay::Answered(const Request& request, double)
{
    Impl& m = *impl_;
    if (!m.options.step) return;
    // An exception or a withheld answer leaves the master's cycle unfinished,
    // so it counts for nothing.
    if (!request.delivered || request.exception) return;
    const int block = BlockOf(request);
    if (block < 0) return;
    for (Impl::Player& p : m.players) {
        if (p.track.slave != request.slave) continue;
        if (block == 0)
            p.blocks = 1;
        else if (block < kInputBlock)
            p.blocks |= 1u << block;
        else {
            if (p.blocks == kRegisterBlocksRead) p.advance = true;
            p.blocks = 0;
        }
    }
}

}  // namespace kelvra_sim
