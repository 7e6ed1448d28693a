#include "internal/graph/repository/records.hpp"

#include <string_view>

namespace lexgraph::graph::repository {

std::string buildDocRef(const Document& doc, const Unit& unit) {
  std::string ref;
  auto append = [&ref](std::string_view part) {
    if (!ref.empty()) ref += ' ';
    ref += part;
  };
  if (!doc.Type.empty()) append(doc.Type);
  if (doc.Number && !doc.Number->empty()) append(*doc.Number);
  if (doc.Year && *doc.Year > 0) append(std::to_string(*doc.Year));
  if (unit.Code && !unit.Code->empty()) append(*unit.Code);
  // Every part appended above is non-empty, so an empty result means none was set.
  return ref.empty() ? doc.Title : ref;
}

}  // namespace lexgraph::graph::repository
