// What the desk host keeps of the host calls: for each unit, the record of
// its last completed cycle and the alarm states the driver reported with it.
// Buffers are sized once per unit, so a run of any length keeps its memory
// flat.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "hostsim/hostsim.h"
#include "record/kelvra_record.h"
#include "record/profile.h"

namespace desk {

struct UnitCycle {
    const void* device = nullptr;
    int slave = 0;
    std::uint32_t data_id = 0;
    // The unit's names for its values (the run's options own it); null for
    // none, when the views show raw registers only.
    const kelvra::Profile* profile = nullptr;
    // Filled as the driver completes a cycle: the record it published and the
    // states it reported for the alarm points.
    std::array<unsigned char, kelvra::kRecordSize> published{};
    bool have_published = false;
    std::array<signed char, kelvra::kAlarmPoints.size()> reported{};  // -1 none, 0 clear, 1 on
    int reported_count = 0;
    // `published` decoded as it came in, once for every view of the cycle;
    // whoever writes `published` decodes it again. Last, so that what every
    // host call looks at stays together.
    kelvra::Record record;
};

// The state of alarm point i as the driver reported it, or from the record
// (the unit's `record`) when the driver's mode reports none.
inline bool AlarmOn(const UnitCycle& u, const kelvra::Record& r, std::size_t i)
{
    return u.reported[i] >= 0 ? u.reported[i] == 1 : r.Input(kelvra::kAlarmPoints[i].input);
}

class CycleListener final : public hostsim::Listener {
public:
    // Called for every SaveDeviceHistory, after the unit's record is in.
    using SaveHook = std::function<void(const UnitCycle&, const unsigned char*, std::size_t)>;

    UnitCycle& Add(const void* device, int slave, std::uint32_t data_id);
    void OnSave(SaveHook hook) { on_save_ = std::move(hook); }
    void OnHostCall(const hostsim::Event& e) override;

    // Every host call looks its unit up. A unit's calls come in a run (a
    // cycle's publication, its alarm checks, its save), so the last unit
    // found is tried first; others through an index sorted by device, so
    // the cost does not grow with the units on the line.
    UnitCycle* Find(const void* device)
    {
        if (last_ != nullptr && last_->device == device) return last_;
        return FindIndexed(device);
    }
    // Bytes this listener holds, for checking that a long run stays flat.
    std::size_t RetainedBytes() const
    {
        return units_.capacity() * sizeof(UnitCycle) + index_.capacity() * sizeof(IndexEntry);
    }

private:
    UnitCycle* FindIndexed(const void* device);

    struct IndexEntry {
        const void* device;
        std::size_t unit;  // into units_
    };
    // std::less, as the built-in < does not order unrelated pointers.
    static bool Before(const IndexEntry& a, const IndexEntry& b)
    {
        return std::less<const void*>()(a.device, b.device);
    }
    std::vector<UnitCycle> units_;
    std::vector<IndexEntry> index_;  // sorted by device
    UnitCycle* last_ = nullptr;      // the unit found last; Add may move the units
    SaveHook on_save_;
};

}  // namespace desk
