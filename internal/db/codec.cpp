// Binary wire formats of the parameter and column types the store uses.
#include <postgresql/libpq-fe.h>

#include <bit>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "internal/db/codec.hpp"

namespace lexgraph::db {
namespace {

// Type OIDs (pg_type.dat); stable across server versions.
constexpr unsigned kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kFloat4 = 700, kFloat8 = 701,
                   kVarchar = 1043, kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700, kUuid = 2950,
                   kTextArray = 1009, kUuidArray = 2951, kName = 19, kBpchar = 1042;

// Appends big-endian, most significant byte first: 0x01020304 becomes the bytes 01 02 03 04, the
// order the binary wire formats use for every integer field.
void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
// This is the eight-byte form, used for int8 parameters. A negative value goes out as its
// two's-complement bit pattern.
void putU64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
// Reads n bytes big-endian into the low bits with no sign extension. The bytes FF FE with n = 2
// give 65534, and callers cast or sign-extend as the type needs.
std::uint64_t getBE(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// The array header holds ndim, a has-NULL flag and the element type. For one dimension it then
// gives the size and lower bound, and each element follows, written by put. An empty list is sent
// as ndim 0 with no dimension block: a 12-byte value.
template <class Elems, class Put>
std::string encodeArray(unsigned elemType, const Elems& elems, Put put) {
  std::string out;
  putU32(out, elems.empty() ? 0 : 1);  // ndim
  putU32(out, 0);                      // no NULL elements
  putU32(out, elemType);
  if (!elems.empty()) {
    putU32(out, static_cast<std::uint32_t>(elems.size()));
    putU32(out, 1);  // lower bound
    for (const auto& e : elems) put(out, e);
  }
  return out;
}

// The four string types share one wire form, raw bytes, so a reader asking for text accepts any of
// them.
bool isTextType(unsigned t) { return t == kText || t == kVarchar || t == kName || t == kBpchar; }

// Numeric's binary form: base-10000 digits with a weight, decoded to a decimal literal.
std::string numericToDecimal(const char* p, int len) {
  // Anything shorter than the 8-byte header (digit count, weight, sign and one more field that is
  // not read here) reads as "0".
  if (len < 8) return "0";
  auto ndigits = static_cast<int>(getBE(p, 2));
  auto weight = static_cast<std::int16_t>(getBE(p + 2, 2));
  auto sign = static_cast<std::uint16_t>(getBE(p + 4, 2));
  if (sign == 0xC000) return "nan";
  std::string out = sign == 0x4000 ? "-" : "";
  // When the header claims more digits than the bytes hold, the result is "0" rather than a read
  // past the value.
  if (ndigits == 0 || len < 8 + 2 * ndigits) return "0";
  for (int i = 0; i < ndigits; ++i) {
    // Each base-10000 group prints as four zero-padded digits, so the groups keep their place
    // values. For 12.5 the value has ndigits 2, weight 0 and groups 12 and 5000, giving
    // "00125000e-4".
    out += fmt::format("{:04d}", static_cast<int>(getBE(p + 8 + 2 * i, 2)));
  }
  // Digit group i has the value d * 10000^(weight - i).
  out += fmt::format("e{}", 4 * (weight - ndigits + 1));
  return out;
}

}  // namespace

// Keeps the three vectors the same length, one entry per parameter in call order. A NULL still
// gets an empty value so the indices line up. The method returns *this so calls can be chained.
Params& Params::push(unsigned type, std::string value, bool isNull) {
  types_.push_back(type);
  values_.push_back(std::move(value));
  nulls_.push_back(isNull);
  return *this;
}

Params& Params::Text(std::string_view v) { return push(kText, std::string(v)); }
Params& Params::OptText(const std::optional<std::string>& v) { return v ? push(kText, *v) : push(kText, {}, true); }
// Sends the two's-complement bit pattern in eight bytes, so -1 goes out as eight FF bytes.
Params& Params::Int8(std::int64_t v) {
  std::string out;
  putU64(out, static_cast<std::uint64_t>(v));
  return push(kInt8, std::move(out));
}
Params& Params::OptInt8(const std::optional<std::int64_t>& v) { return v ? Int8(*v) : push(kInt8, {}, true); }
// The float's IEEE bit pattern is sent as a big-endian 32-bit integer.
Params& Params::Float4(float v) {
  std::string out;
  putU32(out, std::bit_cast<std::uint32_t>(v));
  return push(kFloat4, std::move(out));
}
Params& Params::Bool(bool v) { return push(kBool, std::string(1, v ? '\1' : '\0')); }
// A uuid's binary form is its 16 raw bytes, in the order they are stored.
Params& Params::Uuid(const uuid::Uuid& v) {
  return push(kUuid, std::string(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size()));
}
Params& Params::OptUuid(const std::optional<uuid::Uuid>& v) { return v ? Uuid(*v) : push(kUuid, {}, true); }
// Each element is its byte length followed by its bytes. The has-NULL flag is always 0 because a
// vector of strings holds no NULL.
Params& Params::TextArray(const std::optional<std::vector<std::string>>& v) {
  if (!v) return push(kTextArray, {}, true);
  return push(kTextArray, encodeArray(kText, *v, [](std::string& out, const std::string& s) {
                putU32(out, static_cast<std::uint32_t>(s.size()));
                out += s;
              }));
}
// Every element is prefixed with the fixed length 16.
Params& Params::UuidArray(const std::vector<uuid::Uuid>& v) {
  return push(kUuidArray, encodeArray(kUuid, v, [](std::string& out, const uuid::Uuid& u) {
                putU32(out, 16);
                out.append(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size());
              }));
}

Params& Params::OptUuidArray(const std::optional<std::vector<uuid::Uuid>>& v) {
  if (!v) return push(kUuidArray, {}, true);
  return UuidArray(*v);
}

// Rows holds its result in a shared_ptr, so copies share one result. It is cleared with PQclear
// when the last copy goes.
void Rows::Free::operator()(pg_result* r) const { PQclear(r); }
Rows::Rows(pg_result* res) : res_(res, Free{}) {}
// A default-constructed Rows holds no result and counts zero rows.
int Rows::size() const { return res_ ? PQntuples(res_.get()) : 0; }

// Once err_ is set, every later read returns nullptr without touching the result or advancing
// col_, so the first error stays. A NULL in a nullable read returns nullptr with no error, and
// callers tell NULL from failure by err_.
const char* RowReader::next(int& len, unsigned expectType, bool nullable) {
  len = 0;
  if (err_) return nullptr;
  PGresult* r = rows_.raw();
  int col = col_++;
  if (r == nullptr || col >= PQnfields(r)) {
    err_ = Error(fmt::format("reading column {}: out of range", col));
    return nullptr;
  }
  if (PQgetisnull(r, row_, col)) {
    if (!nullable) {
      err_ = Error(fmt::format("can't scan NULL into a value of column \"{}\" (column {})", PQfname(r, col), col));
    }
    return nullptr;
  }
  unsigned type = PQftype(r, col);
  // The accepted widenings are any text type for text, int4 or int2 for int8, float8 or numeric
  // for float4, and timestamp for timestamptz. Any other mismatch is an error that names the
  // column's type OID.
  bool ok = type == expectType || (isTextType(expectType) && isTextType(type)) ||
            (expectType == kInt8 && (type == kInt4 || type == kInt2)) ||
            (expectType == kFloat4 && (type == kFloat8 || type == kNumeric)) ||
            (expectType == kTimestamptz && type == kTimestamp);
  if (!ok) {
    err_ = Error(fmt::format("reading column \"{}\": unexpected type {}", PQfname(r, col), type));
    return nullptr;
  }
  len = PQgetlength(r, row_, col);
  return PQgetvalue(r, row_, col);
}

std::string RowReader::Text() {
  int len;
  const char* p = next(len, kText, false);
  // On NULL or any failure this returns an empty string. err_ tells the two apart.
  return p ? std::string(p, static_cast<std::size_t>(len)) : std::string();
}

std::optional<std::string> RowReader::OptText() {
  int len;
  const char* p = next(len, kText, true);
  if (!p) return std::nullopt;
  return std::string(p, static_cast<std::size_t>(len));
}

// Reads through OptInt8, so next treats the column as nullable. A NULL then becomes this method's
// own error unless an earlier one stands, and the result is 0.
std::int64_t RowReader::Int8() {
  auto v = OptInt8();
  if (!v && !err_) err_ = Error("can't scan NULL into int64");
  return v.value_or(0);
}

std::optional<std::int64_t> RowReader::OptInt8() {
  int len;
  const char* p = next(len, kInt8, true);
  if (!p) return std::nullopt;
  // The width comes from the byte count, matching the three integer types next accepts.
  if (len != 2 && len != 4 && len != 8) {
    err_ = Error("reading integer: bad length");
    return std::nullopt;
  }
  std::uint64_t raw = getBE(p, len);
  // Sign-extend the narrower integer types.
  int unused = 64 - 8 * len;
  // For int2 bytes FF FE: len is 2 and unused is 48. Shifting 0xFFFE left by 48 and then
  // arithmetically right by 48 gives -2.
  return static_cast<std::int64_t>(raw << unused) >> unused;
}

float RowReader::Float4() {
  int len;
  const char* p = next(len, kFloat4, false);
  if (!p) return 0;
  // next accepted one of three types, so the column just consumed (col_ - 1) is looked up again to
  // choose the decoding.
  unsigned type = PQftype(rows_.raw(), col_ - 1);
  if (type == kFloat4 && len == 4) return std::bit_cast<float>(static_cast<std::uint32_t>(getBE(p, 4)));
  // A float8 is narrowed to float, so precision beyond a float's is lost.
  if (type == kFloat8 && len == 8) return static_cast<float>(std::bit_cast<double>(getBE(p, 8)));
  if (type == kNumeric) {
    std::string dec = numericToDecimal(p, len);
    float v = 0;
    // The decimal literal goes through from_chars, so "00125000e-4" yields 12.5.
    std::from_chars(dec.data(), dec.data() + dec.size(), v);
    return v;
  }
  // Also reached by a float4 or float8 whose length does not match its type.
  err_ = Error("reading float: bad length");
  return 0;
}

Status RowReader::Check() const {
  if (err_) return Fail(*err_);
  return {};
}

bool RowReader::Bool() {
  int len;
  const char* p = next(len, kBool, false);
  // NULL was already made an error in next. Any nonzero byte reads as true.
  return p && len == 1 && *p != 0;
}

// Follows the same pattern as Int8: a nullable read, then a NULL becomes an error unless one
// already stands.
uuid::Uuid RowReader::Uuid() {
  auto v = OptUuid();
  if (!v && !err_) err_ = Error("can't scan NULL into uuid");
  return v.value_or(uuid::Uuid{});
}

std::optional<uuid::Uuid> RowReader::OptUuid() {
  int len;
  const char* p = next(len, kUuid, true);
  if (!p) return std::nullopt;
  if (len != 16) {
    err_ = Error("reading uuid: bad length");
    return std::nullopt;
  }
  uuid::Uuid u;
  std::memcpy(u.bytes.data(), p, 16);
  return u;
}

Time RowReader::Timestamp() {
  int len;
  const char* p = next(len, kTimestamptz, false);
  if (!p || len != 8) {
    if (p) err_ = Error("reading timestamp: bad length");
    return Time{};
  }
  auto micros = static_cast<std::int64_t>(getBE(p, 8));
  // The server counts from 2000-01-01 UTC.
  constexpr std::int64_t kEpochOffsetSeconds = 946684800;
  // Adds the offset so that a stored value of 0 lands on 2000-01-01.
  return Time{std::chrono::microseconds(micros) + std::chrono::seconds(kEpochOffsetSeconds)};
}

// The binary form is a 12-byte header (ndim, has-NULL flag, element type), then count and lower
// bound for the one dimension, then the elements. The flag, element type and lower bound are not
// checked.
std::optional<std::vector<std::string>> RowReader::OptTextArray() {
  int len;
  const char* p = next(len, kTextArray, true);
  if (!p) return std::nullopt;
  auto fail = [&] {
    err_ = Error("reading text array: malformed value");
    return std::nullopt;
  };
  if (len < 12) return fail();
  auto ndim = static_cast<std::int32_t>(getBE(p, 4));
  std::vector<std::string> out;
  // ndim 0 is an empty array, which takes only the 12-byte header.
  if (ndim == 0) return out;
  if (ndim != 1 || len < 20) return fail();
  auto count = static_cast<std::int32_t>(getBE(p + 12, 4));
  const char* cur = p + 20;
  const char* end = p + len;
  // Every element takes four bytes at least: a count beyond that is corrupt, not a request
  // to reserve gigabytes.
  if (count < 0 || count > (end - cur) / 4) return fail();
  out.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    // Each element checks the bytes left again, because elements longer than four bytes can still
    // run out before the count is reached.
    if (end - cur < 4) return fail();
    auto elen = static_cast<std::int32_t>(getBE(cur, 4));
    cur += 4;
    if (elen < 0) {  // a NULL element reads as empty text
      out.emplace_back();
      continue;
    }
    // The element's length is checked against the bytes left before it is copied.
    if (end - cur < elen) return fail();
    out.emplace_back(cur, static_cast<std::size_t>(elen));
    cur += elen;
  }
  return out;
}

}  // namespace lexgraph::db
