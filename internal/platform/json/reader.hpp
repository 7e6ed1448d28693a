#pragma once
// Decoding helpers over RapidJSON with the service's reading rules: only the first JSON
// value of a body counts, keys match fields case-insensitively (a later key overwrites an
// earlier one), unknown keys are ignored, null leaves a field as it was, and a value of the
// wrong kind fails the whole body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

namespace lexgraph::json {

// Parses the first JSON value of body (numbers kept as their literal text so that integer
// and 32-bit float rules are ours). Fails on an empty body or malformed JSON.
bool ParseFirstValue(std::string_view body, rapidjson::Document& doc);

// ASCII case-insensitive key comparison.
bool KeyEquals(std::string_view key, std::string_view field);

// Each returns false when the value has the wrong kind; null leaves `out` untouched.
bool ReadString(const rapidjson::Value& v, std::string& out);
bool ReadOptString(const rapidjson::Value& v, std::optional<std::string>& out);
bool ReadInt64(const rapidjson::Value& v, std::int64_t& out);
bool ReadOptInt64(const rapidjson::Value& v, std::optional<std::int64_t>& out);
bool ReadOptFloat32(const rapidjson::Value& v, std::optional<float>& out);
bool ReadOptBool(const rapidjson::Value& v, std::optional<bool>& out);
bool ReadStringList(const rapidjson::Value& v, std::optional<std::vector<std::string>>& out);

}  // namespace lexgraph::json
