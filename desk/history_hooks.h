// The history behind the desk host's loop: each unit's newest stored record
// goes back to its driver before the first poll, and every record the driver
// saves is stored. A save that fails is reported when saving stops and again
// when it works, and polling goes on either way.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "desk/runner.h"
#include "history/history_store.h"

namespace desk {

// Saves the records in the order they come, never holding the poll on the
// file: while another writer holds it (a listing tool, sqlite3 at a prompt) a
// save gives up after a few milliseconds and its record waits here, in
// memory, to be saved once the file is free, before any later one. The
// first record that waits says so, and the save that empties the queue says
// how many waited; both are notes about the file, not about a unit. A full
// queue keeps what it holds, counts what it could not take and stops waiting
// for the file on each save.
class SaveQueue {
public:
    // How long one save waits for another writer: a few milliseconds of the
    // cycle, and the file is tried again at the next save.
    static constexpr int kSaveWaitMs = 5;
    // Records that may wait: at one cycle a second, an hour of one unit
    // (about 150 bytes each).
    static constexpr std::size_t kCapacity = 3600;
    // At the run's end, what still waits gets one longer wait for the file.
    static constexpr int kFinalWaitMs = history::kBusyTimeoutMs;
    // The same after a Ctrl-C, which asks for the end at once.
    static constexpr int kStoppedWaitMs = 500;

    // Sets the store's busy time-out to kSaveWaitMs. Notes go to `view`; both
    // must outlive the queue.
    SaveQueue(history::Store& store, Observer& view, std::size_t capacity = kCapacity);

    void Save(const UnitCycle& unit, const unsigned char* bytes, std::size_t len);
    // After the last cycle: saves what waits if the file lets it within
    // `wait_ms`, and says how many records the run could not save.
    void Finish(int wait_ms = kFinalWaitMs);

    std::size_t waiting() const { return waiting_.size(); }
    // Records not saved and not yet reported as such by a note that saving
    // works again.
    std::uint64_t unsaved() const { return unsaved_; }

private:
    struct Waiting {
        std::uint32_t data_id;
        std::string time;  // when it was recorded, not when it is saved
        std::vector<unsigned char> bytes;
    };
    // Saves what waits, oldest first; false when the file is still held.
    // A failure's note names `unit`, the one whose save this is (none at the end).
    bool SaveWaiting(const UnitCycle* unit);
    // The queue is through, `saved` of it saved: saves wait for the file again.
    void Freed(std::size_t saved);
    void Keep(const UnitCycle& unit, const unsigned char* bytes, std::size_t len, std::string time);
    void Saved(const UnitCycle* unit);
    void Lost(const UnitCycle* unit, const std::string& why);

    history::Store& store_;
    Observer& view_;
    std::size_t capacity_;
    std::deque<Waiting> waiting_;
    std::uint64_t unsaved_ = 0;
    bool full_said_ = false;
    bool lock_said_ = false;
};

// `warn` takes a line about a stored record that cannot go back (wrong
// size); saves go through `queue`. The store and the queue must outlive the
// hooks.
HistoryHooks HooksFor(history::Store& store, SaveQueue& queue, std::function<void(const std::string&)> warn);

}  // namespace desk
