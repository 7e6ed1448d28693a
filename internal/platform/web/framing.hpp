#pragma once
// Byte checks made on a request as it arrives, ahead of the HTTP parser. They decide on
// each byte as it comes, so a request gets the same answer however it is split into
// reads, and they refuse what the parser lets through but a proxy in front may read
// otherwise (a bare LF inside a quoted chunk extension, folded header lines).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lexgraph::web {

enum class Scan {
  more,      // nothing decided yet
  complete,  // the part scanned is over (the header, the chunked body)
  bad,       // malformed at Pos()
};

// The header section: request line and fields up to the empty line.
class HeaderScan {
 public:
  // `data` is everything buffered since the request began; only its first `limit` bytes
  // are looked at, and only those not seen before.
  Scan Feed(std::string_view data, std::size_t limit);
  // The end of the header once complete; the offending byte once bad.
  std::size_t Pos() const { return pos_; }

 private:
  std::size_t pos_ = 0;
  char prev_ = 0, prev2_ = 0;
  bool done_ = false, bad_ = false;
};

// A chunked body, chunk lines and trailer. No control byte, no bare CR or LF, anywhere in
// a chunk line (quoted extension values included), and no quote left open at its end.
class ChunkScan {
 public:
  static constexpr std::size_t kMaxLine = 4096;

  explicit ChunkScan(std::size_t trailerLimit) : trailerLimit_(trailerLimit) {}
  // `data` is what is buffered now: the bytes before Pos() were seen by an earlier call.
  Scan Feed(std::string_view data);
  // The caller's parser took `n` bytes off the front of the buffer.
  void Consumed(std::size_t n) { pos_ -= n; }
  // How far the buffer has been looked at; the offending byte once bad.
  std::size_t Pos() const { return pos_; }

 private:
  enum class State { size, ext, lineLF, data, dataCR, dataLF, trailerStart, trailer, trailerLF, endLF, done, bad };
  Scan lineByte(char c);
  Scan trailerByte(char c);

  std::size_t trailerLimit_;
  std::size_t pos_ = 0;
  State state_ = State::size;
  std::uint64_t size_ = 0;
  bool digits_ = false;
  bool quoted_ = false, escaped_ = false;
  std::size_t line_ = 0;     // bytes of the chunk line so far
  std::size_t trailer_ = 0;  // bytes of the trailer so far
};

}  // namespace lexgraph::web
