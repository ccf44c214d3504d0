// Decoders of gzip, bzip2, xz and zstd, pulled in pieces so that callers
// can stop at a bound of their own. By default only the first stream is
// read (gzip's first member, zstd's first frame); Streams::all follows the
// gzip members and the bzip2 and xz streams written one after another, as
// concatenating tools make one file of them.
// A decoder is used from one thread at a time; it reads the input view it
// was made with, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qy::archive {

enum class Codec { gzip, bzip2, xz, zstd };
enum class Streams { first, all };

// Decoder memory is bounded before it is allocated: an xz stream whose
// headers ask for more than memory_limit fails with "xz: memory limit
// exceeded", a zstd frame whose window is larger with "zstd: memory limit
// exceeded". gzip (a 32 KiB window) and bzip2 (at most about 3.6 MiB in its
// normal mode) are bounded by their formats.
class Decoder {
 public:
  static std::unique_ptr<Decoder> make(Codec codec, std::string_view input,
                                       std::uint64_t memory_limit = UINT64_MAX, Streams streams = Streams::first);
  virtual ~Decoder() = default;
  // Up to n decoded bytes into buf; 0 once the (last) stream has ended; an
  // error text when the input is damaged or ends inside the stream.
  virtual std::expected<std::size_t, std::string> read(char* buf, std::size_t n) = 0;
  // Bytes the decoder has allocated so far (its dictionary or window
  // included); 0 where the format bounds it.
  virtual std::uint64_t memory_used() const { return 0; }
  // Whether the last read failed because of the memory limit.
  virtual bool memory_refused() const { return false; }
};

// The whole first stream (or all of them), refused with "decoded data larger than {limit}
// bytes" once it passes limit.
std::expected<std::string, std::string> decode_all(Codec codec, std::string_view input, std::uint64_t limit,
                                                   std::uint64_t memory_limit = UINT64_MAX,
                                                   Streams streams = Streams::first);

}  // namespace qy::archive
