// The dashboard's files, built into orvane-host (cmake/embed-files.cmake):
// the page, its script and stylesheet from desk/web/, and the chart library
// from Debian's libjs-chart.js, so the page needs no network beyond the host.
#pragma once

#include <cstddef>
#include <string>

namespace desk {

struct WebAsset {
    const char* url;   // "/app.js"
    const char* type;  // Content-Type
    const unsigned char* data;
    std::size_t size;
};

extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

inline const WebAsset* FindWebAsset(const std::string& url)
{
    for (std::size_t i = 0; i < kWebAssetCount; ++i)
        if (url == kWebAssets[i].url) return &kWebAssets[i];
    return nullptr;
}

}  // namespace desk
