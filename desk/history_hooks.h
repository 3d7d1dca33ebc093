// The history behind the desk host's loop: each unit's newest stored record
// goes back to its driver before the first poll, and every record the driver
// saves is stored. A save that fails is reported when saving stops and again
// when it works, and polling goes on either way.
#pragma once

#include <functional>
#include <string>

#include "desk/runner.h"
#include "history/history_store.h"

namespace desk {

// `warn` takes a line about a stored record that cannot go back (wrong
// size); notes on saving go to the view. The store must outlive the hooks.
HistoryHooks HooksFor(history::Store& store, Observer& view, std::function<void(const std::string&)> warn);

}  // namespace desk
