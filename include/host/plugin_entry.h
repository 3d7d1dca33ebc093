// The one symbol a driver plug-in exports. The host looks it up by this plain
// name with dlsym and receives the plug-in's providers.
#pragma once

#include <memory>
#include <vector>

#include "host/provider.h"

#define HOST_PLUGIN_ENTRY_NAME "get_providers"

using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();
