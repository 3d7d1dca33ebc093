// The seam through which a unit's values change over time. The simulator
// owns each unit's map; a feed decides what goes into it and when. The
// scenario's timed changes are one feed (sim/scenario_feed.cpp); a feed that
// plays recorded values back is another. A feed may pace itself by the clock
// (Apply's return value), by the master's requests (Answered), or both.
//
// The contract, all on the serving thread and with the simulator's lock on
// the maps held (so a feed never sees a request half answered, and the
// Simulator's own thread-safe views show its changes whole):
//   - Apply(seconds, units) puts into the units' maps what is due at
//     `seconds` since Start and returns when it next has something due
//     (kNever when only requests move it on). It runs when the simulator
//     starts serving, whenever a returned time comes, and after every
//     Answered, before the next request reaches any unit.
//   - Answered(request, seconds) tells that a unit has dealt with one
//     request: answered it, with an exception or not, or withheld the answer
//     as a fault says. Broadcasts, which no unit answers, are not told.
// A feed never calls back into the Simulator (its lock is held).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "record/slave_ids.h"

namespace kelvra_sim {

// One unit's values as a feed sees them. The addresses are the unit's own
// (registers 0..53, inputs 34..98); out-of-range addresses are the caller's
// fault and are not checked here, so that a feed's hot path stays a store.
class UnitMap {
public:
    UnitMap(int slave, std::uint16_t* registers, std::uint8_t* inputs, std::uint8_t* coil, int first_input)
        : slave_(slave), registers_(registers), inputs_(inputs), coil_(coil), first_input_(first_input)
    {
    }

    int Slave() const { return slave_; }
    std::uint16_t Register(int address) const { return registers_[address]; }
    void SetRegister(int address, std::uint16_t value) { registers_[address] = value; }
    bool Input(int address) const { return inputs_[address - first_input_] != 0; }
    void SetInput(int address, bool on) { inputs_[address - first_input_] = on ? 1 : 0; }
    bool Coil() const { return *coil_ != 0; }
    void SetCoil(bool on) { *coil_ = on ? 1 : 0; }

private:
    int slave_;
    std::uint16_t* registers_;
    std::uint8_t* inputs_;
    std::uint8_t* coil_;
    int first_input_;
};

// Every unit on the line, in the scenario's order, found by slave id at the
// cost of an index: the feeds look units up on every Apply.
class UnitMaps {
public:
    explicit UnitMaps(std::vector<UnitMap> units) : units_(std::move(units))
    {
        index_.fill(-1);
        for (std::size_t i = units_.size(); i-- > 0;)
            if (InRange(units_[i].Slave())) index_[static_cast<std::size_t>(units_[i].Slave())] = static_cast<int>(i);
    }

    // nullptr for a slave id the line does not carry.
    UnitMap* Find(int slave)
    {
        if (!InRange(slave)) return nullptr;
        const int i = index_[static_cast<std::size_t>(slave)];
        return i < 0 ? nullptr : &units_[static_cast<std::size_t>(i)];
    }

private:
    static constexpr int kSlaveIds = kelvra::kSerialSlaveIds.last + 1;  // 0 (broadcast) and up, all Modbus has
    static bool InRange(int slave) { return slave >= 0 && slave < kSlaveIds; }

    std::vector<UnitMap> units_;
    std::array<int, kSlaveIds> index_;
};

// A request one unit has dealt with, as far as a feed needs it.
struct Request {
    int slave = 0;
    int function = 0;        // the Modbus function code as received
    int address = 0;         // first address asked for; 0 for a function without one
    int count = 0;           // addresses covered: 1 for a single write, 0 for none
    bool exception = false;  // answered with an exception, libmodbus's or a fault's
    bool delivered = false;  // an answer went out on the line
};

class UnitFeed {
public:
    static constexpr double kNever = std::numeric_limits<double>::infinity();

    virtual ~UnitFeed() = default;
    virtual double Apply(double seconds, UnitMaps& units) = 0;
    virtual void Answered(const Request& /*request*/, double /*seconds*/) {}
};

}  // namespace kelvra_sim
