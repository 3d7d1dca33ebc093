/*
 * Opens a driver library, looks up its one entry point and builds a Modbus driver from the first
 * provider that entry point returns. A step that fails its check throws std::runtime_error after
 * releasing what was acquired.
 */
#include "hostsim/plugin.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace hostsim {

Plugin::Plugin(const std::string& path) : handle_(nullptr), get_providers_(nullptr)
{
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error("dlopen " + path + ": " + dlerror());
    void* entry = dlsym(handle_, HOST_PLUGIN_ENTRY_NAME);
    if (entry == nullptr) {
        // Copied before dlclose, which may replace the loader's message. The handle is closed by
        // hand because a constructor that throws never has its destructor run.
        const std::string reason = dlerror();
        dlclose(handle_);
        throw std::runtime_error("dlsym " HOST_PLUGIN_ENTRY_NAME " in " + path + ": " + reason);
    }
    get_providers_ = reinterpret_cast<GetProvidersFn>(entry);
}

Plugin::~Plugin() { dlclose(handle_); }

std::vector<std::shared_ptr<Provider>> Plugin::Providers() const { return get_providers_(); }

std::unique_ptr<SPModbus> Plugin::CreateDriver() const
{
    const auto providers = Providers();
    if (providers.empty()) throw std::runtime_error("plug-in has no provider");
    const auto* factory = dynamic_cast<const SMDSPDeviceProvider*>(providers.front().get());
    if (factory == nullptr) throw std::runtime_error("plug-in's provider builds no serial device");
    SMDSPDevice* device = factory->create();
    auto* modbus = dynamic_cast<SPModbus*>(device);
    if (modbus == nullptr) {
        // Nothing owns the device yet. A null from create also ends up here, and deleting null
        // does nothing.
        delete device;
        throw std::runtime_error("plug-in's driver is no Modbus device");
    }
    return std::unique_ptr<SPModbus>(modbus);
}

std::string Plugin::DefaultPath()
{
    const char* env = std::getenv("ORVANE_PLUGIN");
    if (env != nullptr && *env != '\0') return env;
    std::filesystem::path installed = ORVANE_INSTALLED_PLUGIN;
    // A relative path counts from the program's own folder, not the working directory:
    // /opt/a/bin/tool with ../lib/p.so gives /opt/a/lib/p.so.
    if (installed.is_relative()) {
        std::error_code ec;
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return ORVANE_PLUGIN_PATH;
        installed = (exe.parent_path() / installed).lexically_normal();
    }
    std::error_code ec;
    return std::filesystem::is_regular_file(installed, ec) ? installed.string() : ORVANE_PLUGIN_PATH;
}

}  // namespace hostsim
