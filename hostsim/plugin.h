// Loads a driver plug-in the way the host does: dlopen with every symbol
// bound at once, then the entry point by its plain name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/plugin_entry.h"
#include "host/spmodbus.h"

namespace hostsim {

class Plugin {
public:
    // Throws std::runtime_error naming the library and the loader's reason.
    explicit Plugin(const std::string& path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    std::vector<std::shared_ptr<Provider>> Providers() const;

    // A driver from the plug-in's first provider, owned by the caller. The
    // driver's code lives in the plug-in: destroy it before the Plugin.
    std::unique_ptr<SPModbus> CreateDriver() const;

    // $ORVANE_PLUGIN when set, else the installed plug-in beside the running
    // program's bin folder, else the plug-in of this build tree.
    static std::string DefaultPath();

private:
    void* handle_;
    GetProvidersFn get_providers_;
};

}  // namespace hostsim
