// Mount calls: one tile request answered through the provider a mount's
// document names (a route of this server, a shared object, a child process,
// a loopback HTTP service or a static directory), plus the pieces around
// it: URL joining, the caller credentials a mount may receive, and the page
// for a missing mount.
//
// A call answers a TileResponse (a provider's own refusal included, such as
// an upstream 404) or an error text when the provider could not be reached
// or gave no usable answer. Calls block the calling thread; any number may
// run at once on one table (only cdylib calls share the table's library
// lock). Exec and http calls are bounded by their timeout (at least 50 ms).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/tiles/mount_doc.hpp"

namespace qy::http {
class Client;
}

namespace quillory::tile_mount {

class MountTable;
struct Mount;

inline constexpr std::string_view kTruncatedHeader = "x-tile-truncated";
inline constexpr std::string_view kTruncatedValue = "2097152";
inline constexpr std::uint64_t kMinTimeoutMs = 50;
inline constexpr std::string_view kExecPath = "/run/current-system/sw/bin:/usr/bin:/bin";

// The call through the mount's provider. The mount's load error is not
// looked at here (callers do); a builtin mount answers "builtin:{route}".
Result<TileResponse> call(const MountTable& table, const Mount& mount, TileRequest request);

// The child process provider: the request as one JSON line on stdin, only
// PATH, TILE_PROTOCOL, TILE_MOUNT and TILE_PATH in the environment, working
// directory beside the mount's document.
Result<TileResponse> call_exec(const ExecProvider& provider, const Mount& mount,
                               const TileRequest& request);

// The HTTP provider. The request's forward_headers go out only when the
// base names a loopback host, so caller credentials never leave the machine.
Result<TileResponse> call_http(const HttpProvider& provider, const TileRequest& request);

// base (http or https) + "/" + tail with each segment percent-encoded; the
// base's own query stays at the end.
Result<std::string> join_url(std::string_view base, std::string_view tail);

// True when an http(s) URL's host is a loopback address or "localhost".
bool loopback_url(std::string_view url);

// "authorization", "x-agent-token" and "cookie": the first value of each
// that is present, not empty and visible ASCII (tab allowed).
std::map<std::string, std::string> caller_credentials(const qy::http::Request& request);

// 404 HTML page naming the message (escaped) and linking BASE_PATH/tiles.
qy::http::Response not_found(std::string_view message);

// Cuts body to at most kBodyCap bytes at a character boundary and marks the
// answer with the truncation header; nothing when it fits.
void cap_body(TileResponse& response);

// The shared client of the http provider: environment proxies ignored.
const qy::http::Client& http_client();

}  // namespace quillory::tile_mount
