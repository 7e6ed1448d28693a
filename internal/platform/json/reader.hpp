#pragma once
// Decoding helpers over RapidJSON with the service's reading rules: only the first JSON
// value of a body counts, keys match fields case-insensitively (a later key overwrites an
// earlier one), unknown keys are ignored, null leaves a plain field as it was and makes an
// optional one absent, and a value of the wrong kind fails the whole body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "internal/platform/text/ascii.hpp"

namespace lexgraph::json {

// Parses the first JSON value of body; whatever follows it is ignored. Fails on an empty
// body, malformed JSON or nesting deeper than 10000 levels.
// Numbers are taken from their literal text, so the document holds exactly what our fields
// need: an integer literal within the int64 range as an Int64 value, and any other number
// as a Double holding the nearest 32-bit float (the only fractional type we read), infinite
// when the literal lies beyond the float range. "-0" reads as the integer 0.
bool ParseFirstValue(std::string_view body, rapidjson::Document& doc);

// Keys match fields ASCII case-insensitively.
inline bool KeyEquals(std::string_view key, std::string_view field) { return text::EqualFoldAscii(key, field); }

// Each returns false when the value has the wrong kind. null leaves a plain field untouched
// and makes an optional one absent (a later duplicate key clears an earlier value). Text is
// taken with every byte that is not part of valid UTF-8 replaced by U+FFFD.
bool ReadString(const rapidjson::Value& v, std::string& out);
bool ReadOptString(const rapidjson::Value& v, std::optional<std::string>& out);
// Integer literals only: no fraction, no exponent, within int64.
bool ReadInt64(const rapidjson::Value& v, std::int64_t& out);
bool ReadOptInt64(const rapidjson::Value& v, std::optional<std::int64_t>& out);
// Any number within the float range (tiny values round to zero or a subnormal).
bool ReadOptFloat32(const rapidjson::Value& v, std::optional<float>& out);
bool ReadOptBool(const rapidjson::Value& v, std::optional<bool>& out);
// An array of strings; a null element reads as "".
bool ReadStringList(const rapidjson::Value& v, std::optional<std::vector<std::string>>& out);

}  // namespace lexgraph::json
