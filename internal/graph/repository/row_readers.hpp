#pragma once
// Reading the documents and units columns, in table order, shared by the store's statements.
#include "internal/db/codec.hpp"
#include "internal/graph/repository/records.hpp"

namespace lexgraph::graph::repository {

// id, title, type, number, year, authority, status, created_at, updated_at
Document ReadDocument(db::RowReader& r);
// id, document_id, level, code, text, parent_id, order_index, created_at
Unit ReadUnit(db::RowReader& r);

}  // namespace lexgraph::graph::repository
