/*
 * Fills Document and Unit records from a row reader, one column per call, so a joined row can be
 * read as a unit and then its document.
 */
#include "internal/graph/repository/row_readers.hpp"

namespace lexgraph::graph::repository {

Document ReadDocument(db::RowReader& r) {
  Document d;
  // The order of these reads must match the statement's column order, because each call takes the
  // next column.
  d.ID = r.Uuid();
  d.Title = r.Text();
  d.Type = r.Text();
  d.Number = r.OptText();
  d.Year = r.OptInt8();
  d.Authority = r.OptText();
  d.Status = r.Text();
  d.CreatedAt = r.Timestamp();
  d.UpdatedAt = r.Timestamp();
  return d;
}

Unit ReadUnit(db::RowReader& r) {
  Unit u;
  u.ID = r.Uuid();
  u.DocumentID = r.Uuid();
  u.Level = r.Text();
  u.Code = r.OptText();
  u.Text = r.Text();
  u.ParentID = r.OptUuid();
  u.OrderIndex = r.Int8();
  u.CreatedAt = r.Timestamp();
  return u;
}

}  // namespace lexgraph::graph::repository
