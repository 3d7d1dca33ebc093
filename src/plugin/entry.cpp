// The plug-in's entry point, the one symbol it exports.
#include <memory>
#include <vector>

#include "aircon/orvane_kelvra.h"
#include "host/plugin_entry.h"
#include "plugin/orvane_kelvra_provider.h"

OrvaneKelvraProvider::~OrvaneKelvraProvider() = default;

SMDSPDevice* OrvaneKelvraProvider::create() const { return new OrvaneKelvra(); }

// The host finds the entry by its plain name, so it has C linkage although it
// returns a C++ type; host and plug-in share one C++ ABI.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>> get_providers()
{
    std::vector<std::shared_ptr<Provider>> providers;
    providers.push_back(std::make_shared<OrvaneKelvraProvider>());
    return providers;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

static_assert(std::is_same<decltype(&get_providers), GetProvidersFn>::value, "the entry has the host's signature");
