#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lexgraph::uuid {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  bool IsNil() const;
  // Canonical 36-character lower-case hyphenated text.
  std::string ToString() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// Accepts the hyphenated form, 32 hex digits, the hyphenated form wrapped in any two
// characters (braces by convention) and "urn:uuid:" (any case) + hyphenated form.
std::optional<Uuid> Parse(std::string_view text);

}  // namespace lexgraph::uuid
