// The simulator's life cycle and its thread-safe views of the units. The
// serving itself lives beside it: serving.h says how the pieces fit.
#include <sys/eventfd.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "sim/serving.h"
#include "sim/sim_internal.h"

namespace kelvra_sim {

namespace {

// A feed's "next due" beyond this is as good as never, and keeps the
// nanosecond arithmetic far from overflow (about 31 years).
constexpr double kFarestDueSeconds = 1e9;

}  // namespace

// Runs after the serving thread has been joined, since ~Simulator calls Stop before impl_ is
// released. The descriptor stays -1 when the constructor threw before creating it, hence the test.
Simulator::Impl::~Impl()
{
    if (run.wake_fd >= 0) close(run.wake_fd);
}

void WriteLog(const std::function<void(const std::string&)>& log, const std::string& line)
{
    if (log)
        log(line);
    else
        std::cerr << "kelvra-sim: " << line << std::endl;
}

void Simulator::Impl::Log(const std::string& line) const { WriteLog(options.log, line); }

void Simulator::Impl::Fail(const std::string& why)
{
    {
        // The lock ends before Log is called: the log callback is the caller's own code and may
        // call Failure(), which takes this same non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex);
        failure = why;
    }
    Log(why);
}

UnitState* Simulator::Impl::Find(int slave) const
{
    // A linear search; the first match is the only one, because the constructor rejects a repeated
    // slave id.
    for (const auto& u : units)
        if (u->slave == slave) return u.get();
    return nullptr;
}

UnitState& Simulator::Impl::Get(int slave) const
{
    UnitState* u = Find(slave);
    if (!u) throw std::out_of_range("no unit with slave id " + std::to_string(slave));
    return *u;
}

void Simulator::Impl::CheckUnopened() const
{
    if (line) throw std::logic_error("the simulator already has a line");
}

Nanos Simulator::Impl::ApplyFeedsLocked(Nanos now)
{
    const double seconds = Elapsed(now);
    double next = UnitFeed::kNever;
    for (auto& feed : feeds.list) next = std::min(next, feed->Apply(seconds, *feeds.maps));
    // Feeds speak in seconds of scenario time, the serve loop in monotonic nanoseconds. A feed due
    // at 2.5 gives run.start + 2500000000; a negative time counts as 0, so it is due at once;
    // anything from kFarestDueSeconds up becomes the integer kNever.
    feeds.next_due = next < kFarestDueSeconds ? run.start + ToNanos(std::max(next, 0.0)) : kNever;
    return feeds.next_due;
}

Nanos Simulator::Impl::ApplyFeeds(Nanos now)
{
    // Read without the lock, as next_due belongs to the serving thread. Its initial minimum value
    // lets the first call through, so changes due at time 0 are in place before the first request
    // is read.
    if (now < feeds.next_due) return feeds.next_due;
    std::lock_guard<std::mutex> lock(mutex);
    return ApplyFeedsLocked(now);
}

void Simulator::Impl::Serve()
{
    while (!run.stopping) {
        Nanos deadline = ApplyFeeds(Now());
        // Drops the last turn's descriptors but keeps slot 0, which WaitAll fills with the stop
        // signal; Watch appends the line's own after it and may lower the deadline.
        run.serve_fds.resize(1);
        line->Watch(run.serve_fds, deadline);
        if (!WaitAll(run.serve_fds, deadline)) break;
        if (!line->Take(*this, run.serve_fds)) break;
    }
    line->Ended(*this);
}

Simulator::Simulator(Scenario scenario, Options options) : impl_(std::make_unique<Impl>())
{
    impl_->options = std::move(options);
    impl_->timing = impl_->options.Timing();
    if (scenario.units.empty()) throw ScenarioError("no unit to simulate");
    std::set<int> seen;
    std::vector<UnitMap> maps;
    for (const Unit& unit : scenario.units) {
        if (!kelvra::kSerialSlaveIds.Holds(unit.slave))
            throw ScenarioError("slave " + std::to_string(unit.slave) + ": outside " + kelvra::kSerialSlaveIds.Range());
        if (!seen.insert(unit.slave).second)
            throw ScenarioError("slave " + std::to_string(unit.slave) + " appears twice");
        // The UnitState owns the mapping from the moment it exists, so a throw further down still
        // frees it.
        auto u = std::make_unique<UnitState>();
        u->slave = unit.slave;
        // One coil, the discrete inputs and the holding registers, with no input registers. The
        // tables are indexed from 0 whatever their start address: input 34 is tab_input_bits[0]
        // and input 98 is tab_input_bits[64].
        u->map = modbus_mapping_new_start_address(kCoil, 1, kFirstInput, kInputCount, 0, kRegisterCount, 0, 0);
        if (!u->map) throw std::runtime_error(std::string("modbus mapping: ") + modbus_strerror(errno));
        std::copy(unit.registers.begin(), unit.registers.end(), u->map->tab_registers);
        for (int i = 0; i < kInputCount; ++i) u->map->tab_input_bits[i] = unit.inputs[static_cast<std::size_t>(i)];
        u->map->tab_bits[0] = unit.coil;
        u->faults = unit.faults;
        // The view gets pointers into the mapping's tables. They stay good when u is moved below,
        // since only the owning pointer moves.
        maps.emplace_back(unit.slave, u->map->tab_registers, u->map->tab_input_bits, u->map->tab_bits, kFirstInput);
        impl_->units.push_back(std::move(u));
    }
    impl_->feeds.maps = std::make_unique<UnitMaps>(std::move(maps));
    // First in the list, so a feed added later applies after it in each pass and has the last word
    // on a shared address.
    impl_->feeds.list.push_back(MakeScenarioFeed(scenario));
    impl_->run.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->run.wake_fd < 0) throw std::runtime_error(Errno("eventfd", "for the simulator"));
}

Simulator::~Simulator() { Stop(); }

void Simulator::AddFeed(std::unique_ptr<UnitFeed> feed)
{
    // The serving thread walks the feed list, so it must not grow once that thread runs.
    if (impl_->run.started) throw std::logic_error("AddFeed after Start");
    impl_->feeds.list.push_back(std::move(feed));
}

void Simulator::Start()
{
    Impl& m = *impl_;
    if (m.run.started) return;
    if (!m.line) throw std::logic_error("Start before a line is open");
    m.run.started = true;
    // Set before the thread exists, because its first ApplyFeeds measures elapsed time from here.
    m.run.start = Now();
    m.run.thread = std::thread([&m] { m.Serve(); });
}

void Simulator::Stop()
{
    Impl& m = *impl_;
    // The flag goes up before the wake-up is written, so a serving thread roused by it already
    // finds stopping true.
    m.run.stopping = true;
    const std::uint64_t one = 1;
    if (m.run.wake_fd >= 0 && write(m.run.wake_fd, &one, sizeof one) < 0) {
        // The counter only saturates; the flag above already says stop.
    }
    // Not joinable before Start or after an earlier Stop, which makes repeated calls harmless.
    if (m.run.thread.joinable()) m.run.thread.join();
}

std::string Simulator::Failure() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->failure;
}

namespace {
void CheckRegister(int address)
{
    if (address < 0 || address >= kRegisterCount)
        throw std::out_of_range("register " + std::to_string(address) + " outside 0.." +
                                std::to_string(kRegisterCount - 1));
}
void CheckInput(int address)
{
    if (address < kFirstInput || address > kLastInput)
        throw std::out_of_range("input " + std::to_string(address) + " outside " + std::to_string(kFirstInput) + ".." +
                                std::to_string(kLastInput));
}
}  // namespace

std::uint16_t Simulator::Register(int slave, int address) const
{
    CheckRegister(address);
    // The lookup needs no lock: the mutex guards the mappings' values, not the list of units.
    const UnitState& u = impl_->Get(slave);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return u.map->tab_registers[address];
}

bool Simulator::Input(int slave, int address) const
{
    CheckInput(address);
    const UnitState& u = impl_->Get(slave);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return u.map->tab_input_bits[address - kFirstInput] != 0;
}

bool Simulator::Coil(int slave) const
{
    const UnitState& u = impl_->Get(slave);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return u.map->tab_bits[0] != 0;
}

void Simulator::SetRegister(int slave, int address, std::uint16_t value)
{
    CheckRegister(address);
    UnitState& u = impl_->Get(slave);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Holds until a master, a feed or another call writes the register. A drift already under way
    // ignores it, as it counts from its own base: with base 100 and step 5, a 500 set after the
    // second step becomes 115 at the third.
    u.map->tab_registers[address] = value;
}

void Simulator::SetInput(int slave, int address, bool on)
{
    CheckInput(address);
    UnitState& u = impl_->Get(slave);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    u.map->tab_input_bits[address - kFirstInput] = on ? 1 : 0;
}

// An atomic counter, so it is read without the mutex, even while the unit is being served.
std::uint64_t Simulator::Requests(int slave) const { return impl_->Get(slave).served; }

std::uint64_t Simulator::Faults(FaultKind kind) const { return impl_->fault_counts[static_cast<std::size_t>(kind)]; }

std::vector<int> Simulator::Slaves() const
{
    std::vector<int> ids;
    for (const auto& u : impl_->units) ids.push_back(u->slave);
    return ids;
}

}  // namespace kelvra_sim
