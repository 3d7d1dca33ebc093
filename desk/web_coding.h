// Content codings of the dashboard's answers. The page's script, stylesheet
// and chart library are compressed when the program is built (brotli and
// gzip, desk/CMakeLists.txt) and only chosen here; what is made at run time
// (the page with its token, the API's answers, /metrics) goes through
// zlib's gzip, the one coder the host links.
#pragma once

#include <map>
#include <string>

#include "desk/http_transport.h"
#include "desk/web_assets.h"

namespace desk {

// Whether an Accept-Encoding list names the coding ("gzip", "br"), as a
// whole token.
bool AcceptsCoding(const std::string& accept_encoding, const std::string& coding);

// A built-in file's body for the client and its Content-Encoding: brotli
// or gzip as stored, or, for a client that takes neither (a script, curl
// without --compressed), the file as it is, unpacked from its gzip form.
struct CodedBody {
    std::string body;
    std::string encoding;  // "" for the file as it is
};
CodedBody AssetBody(const WebAsset& asset, const std::string& accept_encoding);

// Whether an answer made at run time is worth gzip for this client: text,
// not an event stream, and large enough to gain from it.
bool WantsGzip(const std::string& accept_encoding, const std::string& type, std::size_t size);

// The body in gzip's format, or "" when the coder fails (the body then goes
// as it is).
std::string Gzip(const std::string& body);
// Each fixed answer's body gzipped once, by its path: the transport's
// loop's own.
using FixedGzip = std::map<std::string, std::string>;

// An answer's body as it goes to the client asking for `path`, and the
// Content-Encoding it then carries ("" for none): a body the handler already
// coded (a built-in file's stored form) goes as it is; the rest is gzip
// where the client takes it, a fixed one gzipped once for the run.
std::string CodeAnswer(WebAnswer& answer, const std::string& accept_encoding, const std::string& path,
                       FixedGzip& fixed);

// A gzip member unpacked; throws std::runtime_error when it is not one.
std::string Gunzip(const unsigned char* data, std::size_t size);

}  // namespace desk
