/*
 * Checks HTTP/1.1 framing bytes incrementally as they arrive. HeaderScan finds the empty line that
 * ends a header block and refuses a lone CR or LF, folded lines and control characters. ChunkScan
 * walks a chunked body through size lines, data and trailer lines up to the final empty line. Both
 * keep their position between calls, so each Feed must get the same buffer again, grown only at
 * the end. Each call answers more, complete or bad, and repeats that answer once done or bad.
 */
#include "internal/platform/web/framing.hpp"

#include <algorithm>
#include <limits>

namespace lexgraph::web {
namespace {

bool isControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Scan HeaderScan::Feed(std::string_view data, std::size_t limit) {
  if (done_) return bad_ ? Scan::bad : Scan::complete;
  // Bytes past limit are not examined, so reaching limit without the empty line answers more.
  const std::size_t end = std::min(data.size(), limit);
  for (; pos_ < end; ++pos_) {
    const char c = data[pos_];
    bool bad = false;
    if (prev_ == '\r') {
      bad = c != '\n';  // a CR alone
    } else if (c == '\n') {
      bad = true;  // an LF alone
    } else if (prev_ == '\n') {
      bad = c == ' ' || c == '\t';  // a folded line
    }
    if (!bad && c != '\r' && c != '\n' && c != '\t') bad = isControl(c);
    if (bad) {
      done_ = bad_ = true;
      return Scan::bad;
    }
    // An LF two bytes after an LF means the last line was empty (CR LF CR LF). pos_ then ends as
    // the length of the header block.
    if (c == '\n' && prev2_ == '\n') {
      done_ = true;
      ++pos_;
      return Scan::complete;
    }
    prev2_ = prev_;
    prev_ = c;
  }
  return Scan::more;
}

Scan ChunkScan::Feed(std::string_view data) {
  while (pos_ < data.size()) {
    if (state_ == State::done) return Scan::complete;
    if (state_ == State::bad) return Scan::bad;
    if (state_ == State::data) {
      // Data bytes are skipped in bulk, up to whatever remains of the chunk or of the buffer,
      // whichever is smaller.
      auto take = std::min<std::uint64_t>(size_, data.size() - pos_);
      pos_ += static_cast<std::size_t>(take);
      size_ -= take;
      if (size_ == 0) state_ = State::dataCR;
      continue;
    }
    const char c = data[pos_];
    bool trailer = state_ == State::trailerStart || state_ == State::trailer || state_ == State::trailerLF ||
                   state_ == State::endLF;
    if ((trailer ? trailerByte(c) : lineByte(c)) == Scan::bad) {
      state_ = State::bad;
      return Scan::bad;
    }
    ++pos_;
  }
  if (state_ == State::done) return Scan::complete;
  return state_ == State::bad ? Scan::bad : Scan::more;
}

Scan ChunkScan::lineByte(char c) {
  switch (state_) {
    case State::dataCR:
      if (c != '\r') return Scan::bad;
      state_ = State::dataLF;
      return Scan::more;
    case State::dataLF:
      if (c != '\n') return Scan::bad;
      state_ = State::size;
      size_ = 0;
      digits_ = quoted_ = escaped_ = false;
      line_ = 0;
      return Scan::more;
    case State::lineLF:
      // A size line without any hex digit is refused. A size of zero leads into the trailer
      // instead of data.
      if (c != '\n' || !digits_) return Scan::bad;
      state_ = size_ == 0 ? State::trailerStart : State::data;
      return Scan::more;
    default:
      break;
  }
  if (++line_ > kMaxLine) return Scan::bad;
  if (c == '\r') {
    // A quote still open would make the parser read on past the line's end.
    if (quoted_) return Scan::bad;
    state_ = State::lineLF;
    return Scan::more;
  }
  if (isControl(c)) return Scan::bad;
  if (state_ == State::size) {
    if (int d = hexValue(c); d >= 0) {
      // Refuses a digit that would overflow, since with size_ above max>>4, multiplying by 16
      // would lose high bits. For example, "1A" gives 1*16 + 10 = 26.
      if (size_ > std::numeric_limits<std::uint64_t>::max() >> 4) return Scan::bad;
      size_ = size_ * 16 + static_cast<std::uint64_t>(d);
      digits_ = true;
      return Scan::more;
    }
    state_ = State::ext;
  }
  // Quotes as the parser reads them: a backslash escapes only inside a quoted value.
  if (escaped_) {
    escaped_ = false;
  } else if (quoted_ && c == '\\') {
    escaped_ = true;
  } else if (c == '"') {
    quoted_ = !quoted_;
  }
  return Scan::more;
}

Scan ChunkScan::trailerByte(char c) {
  // trailer_ counts every trailer byte, not each line separately, so trailerLimit_ bounds the
  // whole trailer section.
  if (++trailer_ > trailerLimit_) return Scan::bad;
  switch (state_) {
    case State::trailerStart:
      if (c == '\r') {
        state_ = State::endLF;
        return Scan::more;
      }
      if (c == ' ' || c == '\t') return Scan::bad;  // a folded line
      state_ = State::trailer;
      [[fallthrough]];
    case State::trailer:
      if (c == '\r') {
        state_ = State::trailerLF;
        return Scan::more;
      }
      return isControl(c) && c != '\t' ? Scan::bad : Scan::more;
    case State::trailerLF:
      if (c != '\n') return Scan::bad;
      state_ = State::trailerStart;
      return Scan::more;
    case State::endLF:
      if (c != '\n') return Scan::bad;
      state_ = State::done;
      return Scan::more;
    default:
      return Scan::bad;
  }
}

}  // namespace lexgraph::web
