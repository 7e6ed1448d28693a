/*
 * Turns what a ResponseWriter holds into a response head, in two ways. BeastResponse builds a
 * Beast message. ResponseHead writes the same head as a string, and returns none when it could not
 * match Beast's merging. Both treat status 0 as 200, add the default Content-Type only when there
 * is a body and no type, and leave out body and length for bodyless statuses.
 */
#include "internal/platform/web/response.hpp"

#include <charconv>

#include "internal/platform/text/ascii.hpp"

namespace lexgraph::web {
namespace bhttp = boost::beast::http;

namespace {

constexpr const char* kDefaultType = "text/plain; charset=utf-8";

// A status of 0 means the handler never called WriteHeader.
int statusOf(const ResponseWriter& w) { return w.Status() == 0 ? 200 : w.Status(); }

bool needsType(const ResponseWriter& w) {
  return !Bodyless(statusOf(w)) && !w.Body().empty() && w.Header().Get("Content-Type").empty();
}

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  // Twenty-four characters hold any 64-bit value, so to_chars cannot run out of room.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

}  // namespace

bhttp::response<bhttp::string_body> BeastResponse(const ResponseWriter& w, unsigned version, bool keepAlive,
                                                  bool isHead) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(statusOf(w)));
  const auto beast = [](std::string_view s) { return boost::beast::string_view(s.data(), s.size()); };
  for (const auto& [k, v] : w.Header().All()) res.insert(beast(k.View()), beast(v.View()));
  if (!Bodyless(statusOf(w))) {
    if (needsType(w)) res.set(bhttp::field::content_type, kDefaultType);
    res.body() = w.Body();
    res.prepare_payload();
    // prepare_payload has already set the length from the body, so a HEAD's Content-Length stays
    // the GET's once the body is cleared.
    if (isHead) res.body().clear();
  }
  res.keep_alive(keepAlive);
  return res;
}

std::optional<std::string> ResponseHead(const ResponseWriter& w, unsigned version, bool keepAlive) {
  // Only HTTP/1.0 and HTTP/1.1 heads are written by hand.
  if (version != 10 && version != 11) return std::nullopt;
  const auto& fields = w.Header().All();
  for (const auto& [k, v] : fields) {
    if (text::EqualFoldAscii(k.View(), "Content-Length") || text::EqualFoldAscii(k.View(), "Connection") ||
        text::EqualFoldAscii(k.View(), "Transfer-Encoding")) {
      return std::nullopt;
    }
  }
  const int status = statusOf(w);
  // An empty Content-Type field would be replaced, and moved, rather than added to.
  const bool addType = needsType(w);
  if (addType && w.Header().Count("Content-Type") > 0) return std::nullopt;

  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string head;
  head.reserve(128 + fields.size() * 48);
  head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(head, static_cast<std::uint64_t>(status));
  head.push_back(' ');
  head.append(reason.data(), reason.size());
  head.append("\r\n");
  for (const auto& [k, v] : fields) {
    head.append(k.View()).append(": ").append(v.View()).append("\r\n");
  }
  if (addType) head.append("Content-Type: ").append(kDefaultType).append("\r\n");
  if (!Bodyless(status)) {
    head.append("Content-Length: ");
    appendNumber(head, w.Body().size());
    head.append("\r\n");
  }
  // Each version writes only the Connection value that differs from its default: close for 1.0,
  // keep-alive for 1.1.
  if (version == 10 && keepAlive) head.append("Connection: keep-alive\r\n");
  if (version == 11 && !keepAlive) head.append("Connection: close\r\n");
  head.append("\r\n");
  return head;
}

}  // namespace lexgraph::web
