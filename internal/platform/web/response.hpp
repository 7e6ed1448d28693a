#pragma once
// The bytes of an answer. Internal to the server.
#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/platform/web/http.hpp"

namespace lexgraph::web {

// What the writer holds, framed as Beast frames it: a Content-Type when the body has none,
// the Content-Length (a HEAD's is the GET's, with no body), the Connection token the
// version and keepAlive call for.
boost::beast::http::response<boost::beast::http::string_body> BeastResponse(const ResponseWriter& w, unsigned version,
                                                                            bool keepAlive, bool isHead);

// The same head, byte for byte, written by hand: Beast's message costs a request about a
// tenth of its work in field allocations and buffer sequences. None when the handler set a
// framing or connection field itself; BeastResponse merges those.
std::optional<std::string> ResponseHead(const ResponseWriter& w, unsigned version, bool keepAlive);

// No body goes with these statuses.
inline bool Bodyless(int status) { return status == 204 || status == 304 || status < 200; }

}  // namespace lexgraph::web
