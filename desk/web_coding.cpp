/*
 * Picks and makes the coded form of each HTTP answer body. Built-in files take a stored brotli or
 * gzip form through AssetBody, while CodeAnswer compresses other bodies with zlib just before they
 * go out. Both paths ask AcceptsCoding what the client's header allows. The one state kept between
 * calls is the caller's FixedGzip map, which CodeAnswer fills and nothing here locks.
 */
#include "desk/web_coding.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

namespace desk {

namespace {

// What a text answer made at run time is compressed at: level 6, zlib's own
// default, is within a few per cent of 9 on JSON and metrics at half the time.
constexpr int kGzipLevel = 6;
// Below this a gzip header and trailer eat most of what is saved.
constexpr std::size_t kCompressFrom = 512;

}  // namespace

bool AcceptsCoding(const std::string& accept_encoding, const std::string& coding)
{
    // Items are "coding" or "coding;q=weight"; a weight of 0 refuses it.
    std::size_t from = 0;
    // The first item that names the coding decides. For "br" in "gzip, br;q=0", the gzip item is
    // passed over and the second gives false. An empty header makes one pass, finds no item and
    // ends in false.
    while (from <= accept_encoding.size()) {
        std::size_t end = accept_encoding.find(',', from);
        if (end == std::string::npos) end = accept_encoding.size();
        const std::string item = accept_encoding.substr(from, end - from);
        from = end + 1;
        const std::size_t first = item.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        const std::size_t semicolon = item.find(';', first);
        std::string name = item.substr(first, semicolon == std::string::npos ? std::string::npos : semicolon - first);
        name.erase(name.find_last_not_of(" \t") + 1);
        if (!boost::iequals(name, coding)) continue;
        if (semicolon == std::string::npos) return true;
        std::string params = item.substr(semicolon + 1);
        params.erase(std::remove_if(params.begin(), params.end(), [](char c) { return c == ' ' || c == '\t'; }),
                     params.end());
        // Any character but 0 or a dot after "q=" makes the weight non-zero: "q=0.5" stops at the
        // 5 and accepts, "q=0.000" finds nothing and refuses.
        if (params.rfind("q=", 0) != 0 && params.rfind("Q=", 0) != 0) return true;
        // "0", "0.", "0.0" up to three decimals: refused; any other weight takes it.
        return params.find_first_not_of("0.", 2) != std::string::npos;
    }
    return false;
}

CodedBody AssetBody(const WebAsset& asset, const std::string& accept_encoding)
{
    const auto text = [](const unsigned char* data, std::size_t size) {
        return std::string(reinterpret_cast<const char*>(data), size);
    };
    // Brotli is tried first whatever the weights say, since AcceptsCoding gives only yes or no.
    if (asset.br && AcceptsCoding(accept_encoding, "br")) return {text(asset.br, asset.br_size), "br"};
    if (asset.gz && AcceptsCoding(accept_encoding, "gzip")) return {text(asset.gz, asset.gz_size), "gzip"};
    if (asset.data) return {text(asset.data, asset.size), ""};
    return {Gunzip(asset.gz, asset.gz_size), ""};
}

bool WantsGzip(const std::string& accept_encoding, const std::string& type, std::size_t size)
{
    const bool text = (type.rfind("text/", 0) == 0 && type.rfind("text/event-stream", 0) != 0) ||
                      type.rfind("application/json", 0) == 0 || type.rfind("application/javascript", 0) == 0;
    return text && size >= kCompressFrom && AcceptsCoding(accept_encoding, "gzip");
}

std::string Gzip(const std::string& body)
{
    std::string out;
    z_stream z{};
    // 16 + the window bits: a gzip wrapper, not zlib's own.
    if (deflateInit2(&z, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
    // deflateBound leaves room for the worst case, so the single Z_FINISH call below can end the
    // stream without a loop.
    out.resize(deflateBound(&z, body.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&z, Z_FINISH);
    // total_out has to be read before deflateEnd releases the stream; the resize cuts the bound
    // down to the bytes written.
    out.resize(z.total_out);
    deflateEnd(&z);
    return done == Z_STREAM_END ? out : "";
}

std::string CodeAnswer(WebAnswer& a, const std::string& accept_encoding, const std::string& path, FixedGzip& fixed)
{
    if (!a.encoding.empty()) return a.encoding;
    if (!WantsGzip(accept_encoding, a.type, a.body.size())) return "";
    std::string body;
    if (a.fixed) {
        // The path alone is the key, so a fixed answer's body must stay the same for the run. A
        // failed Gzip is kept as "" and not tried again.
        auto [at, added] = fixed.try_emplace(path);
        if (added) at->second = Gzip(a.body);
        // Copied, since the map's entry must outlast the move into the answer below.
        body = at->second;
    } else {
        body = Gzip(a.body);
    }
    if (body.empty()) return "";
    a.body = std::move(body);
    return "gzip";
}

std::string Gunzip(const unsigned char* data, std::size_t size)
{
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("gunzip: no memory for zlib");
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    std::string out;
    char chunk[16 * 1024];
    int done = Z_OK;
    // Input that stops short makes inflate return Z_BUF_ERROR once it can get no further, which
    // ends the loop and leads to the throw.
    while (done == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        done = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    if (done != Z_STREAM_END) throw std::runtime_error("gunzip: not a whole gzip member");
    return out;
}

}  // namespace desk
