/*
 * Decodes a posted question's JSON body into a QueryRequest, matching known keys whatever their
 * letter case and skipping unknown ones.
 */
#include "internal/query/query_request.hpp"

#include "internal/platform/json/reader.hpp"

namespace lexgraph::query {

bool DecodeQueryRequest(std::string_view body, QueryRequest& req) {
  rapidjson::Document doc;
  if (!json::ParseFirstValue(body, doc)) return false;
  // A null body decodes to an empty request.
  if (doc.IsNull()) return true;
  if (!doc.IsObject()) return false;
  for (const auto& m : doc.GetObject()) {
    const std::string_view key(m.name.GetString(), m.name.GetStringLength());
    if (json::KeyEquals(key, "text")) {
      // A repeated key overwrites the earlier value, so the last one wins; the table shows a null
      // text keeps what was read before.
      if (!json::ReadString(m.value, req.Text)) return false;
    } else if (json::KeyEquals(key, "debug")) {
      if (!json::ReadOptBool(m.value, req.Debug)) return false;
    }
  }
  return true;
}

}  // namespace lexgraph::query
