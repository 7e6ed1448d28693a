/*
 * Keeps header fields in a vector searched front to back with ASCII case folding. Get returns the
 * earliest match, and Set, being Del then Add, leaves a name once, at the end. ResponseWriter
 * treats status 0 as unset and keeps the first status it gets. Write and TakeBody fix that status
 * at 200 when none came before. PlainError builds its text answer through these.
 */
#include "internal/platform/web/http.hpp"

#include <algorithm>

#include "internal/platform/text/ascii.hpp"

namespace lexgraph::web {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (text::EqualFoldAscii(k.View(), name)) return v.View();
  }
  return {};
}

std::size_t Headers::Count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      fields_.begin(), fields_.end(), [&](const Field& f) { return text::EqualFoldAscii(f.first.View(), name); }));
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::SetFixed(FixedText name, FixedText value) {
  Del(name.View());
  fields_.emplace_back(HeaderText(name), HeaderText(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(HeaderText(name), HeaderText(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::EqualFoldAscii(f.first.View(), name); });
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : Params) {
    if (k == name) return v;
  }
  return {};
}

void ResponseWriter::WriteHeader(int status) {
  // Once any status is set, including the 200 a Write sets, later calls change nothing.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

void ResponseWriter::TakeBody(std::string data) {
  if (status_ == 0) status_ = 200;
  // An empty body takes the moved string whole, so no bytes are copied; otherwise the data is
  // appended.
  if (body_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
}

void PlainError(ResponseWriter& w, std::string_view message, int status) {
  w.Header().Del("Content-Length");
  w.Header().SetFixed("Content-Type", "text/plain; charset=utf-8");
  w.Header().SetFixed("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

}  // namespace lexgraph::web
