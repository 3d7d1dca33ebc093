// The dashboard's files, built into orvane-host (cmake/embed-files.cmake):
// the page, its script and stylesheet from desk/web/, and the chart library
// from Debian's libjs-chart.js, so the page needs no network beyond the host.
// The script, the stylesheet and the chart library are carried compressed
// only, as brotli and gzip made when the program is built; the page itself
// is carried plain, since the host writes its token into it.
#pragma once

#include <cstddef>
#include <string>

namespace desk {

struct WebAsset {
    const char* url;            // "/app.js"
    const char* type;           // Content-Type
    const unsigned char* data;  // the file as it is; nullptr for a file carried compressed only
    std::size_t size;
    const unsigned char* br;  // brotli form, nullptr for none
    std::size_t br_size;
    const unsigned char* gz;  // gzip form, nullptr for none
    std::size_t gz_size;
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
