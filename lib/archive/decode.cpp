/*
 * Decodes gzip, bzip2, xz and zstd data held in memory, through one pull interface. Decoder::make
 * picks the decoder, and each read fills the caller's buffer and returns the number of bytes
 * written, 0 for the end of the data, or an error text. The decoders keep only a view of the input
 * and their library's stream state between reads, so the input bytes must outlive them. decode_all
 * runs such a decoder to its end and collects the output under a size limit.
 */
#include "lib/archive/decode.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>

namespace qy::archive {

namespace {

// Input is handed to the libraries in pieces that fit their counters.
constexpr std::size_t kPiece = 1u << 30;

// The input left after what the library has taken: the view's pieces are
// handed over in order, so it lies from next_in to the view's end.
std::string_view left_after(std::string_view in, const void* next_in, std::size_t avail_in) {
  if (avail_in == 0) return {};
  // The offset comes from next_in and not from a decoder's pos_, because pos_ already counts the
  // whole piece handed over, including what the library has not used yet.
  const auto at = static_cast<std::size_t>(static_cast<const char*>(next_in) - in.data());
  return in.substr(at);
}

// Runs zlib's inflate over the view. With Streams::all, members that follow each other directly
// are decoded as one continuous output; otherwise it stops after the first.
class GzipDecoder final : public Decoder {
 public:
  GzipDecoder(std::string_view in, Streams streams) : in_(in), all_(streams == Streams::all) {
    // 16 + 15: gzip framing only, the largest window.
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipDecoder() override {
    // inflateEnd is due only when the initialisation succeeded.
    if (ok_) inflateEnd(&z_);
  }
  // Loops until the buffer is full or the data ends, so a short count comes only with the end. At
  // most kPiece bytes are written per call, since avail_out is a 32-bit counter on the usual
  // platforms. Input that ends early gives an error even if this call has already written some
  // bytes to buf.
  std::expected<std::size_t, std::string> read(char* buf, std::size_t n) override {
    if (!ok_) return std::unexpected("gzip decoder could not start");
    if (done_ || n == 0) return 0;
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(std::min(n, kPiece));
    for (;;) {
      // New input is supplied only when zlib has used up the last piece, because next_in is
      // overwritten. The const_cast serves zlib's non-const field; inflate does not write to its
      // input.
      if (z_.avail_in == 0 && pos_ < in_.size()) {
        const std::size_t take = std::min(in_.size() - pos_, kPiece);
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data() + pos_));
        z_.avail_in = static_cast<uInt>(take);
        pos_ += take;
      }
      const uInt before = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t got = before - z_.avail_out;
      if (rc == Z_STREAM_END) {
        // Another member follows: one file, as concatenating tools write it.
        // Bytes that are no member are left unread, as after the last one.
        if (all_ && left_after(in_, z_.next_in, z_.avail_in).starts_with("\x1f\x8b") && inflateReset(&z_) == Z_OK) {
          // The member ended just as the buffer filled up. The stream is already reset, so the
          // next read begins with the following member.
          if (z_.avail_out == 0) return std::min(n, kPiece);
          // inflateReset leaves the input and output positions alone, so the next member continues
          // in the same buffer.
          continue;
        }
        done_ = true;
        return (std::min(n, kPiece)) - z_.avail_out;
      }
      // Z_BUF_ERROR only means that inflate could make no progress. It is final when no input is
      // left; otherwise the loop goes round again.
      if (rc == Z_BUF_ERROR && z_.avail_in == 0 && pos_ >= in_.size())
        return std::unexpected("truncated gzip input");
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return std::unexpected(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
      if (z_.avail_out == 0) return std::min(n, kPiece);
      if (got == 0 && z_.avail_in == 0 && pos_ >= in_.size()) return std::unexpected("truncated gzip input");
    }
  }

 private:
  std::string_view in_;
  // Bytes handed to the library so far, not bytes it has consumed.
  std::size_t pos_ = 0;
  // Zeroed because inflateInit2 reads the allocator and input fields; null allocators select
  // zlib's own.
  z_stream z_{};
  bool all_;
  bool ok_ = false;
  bool done_ = false;
};

const char* bz_error_name(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR: return "BZ_DATA_ERROR";
    case BZ_DATA_ERROR_MAGIC: return "BZ_DATA_ERROR_MAGIC";
    case BZ_MEM_ERROR: return "BZ_MEM_ERROR";
    case BZ_PARAM_ERROR: return "BZ_PARAM_ERROR";
    default: return "BZ_SEQUENCE_ERROR";
  }
}

// The same scheme as the gzip decoder, with two differences: libbz2 needs a new stream state for
// each concatenated stream, and it does not report a lack of progress by itself.
class Bzip2Decoder final : public Decoder {
 public:
  Bzip2Decoder(std::string_view in, Streams streams) : in_(in), all_(streams == Streams::all) {
    // The zeros ask for no diagnostic output and for the normal algorithm, not the slower one that
    // saves memory.
    ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
  }
  ~Bzip2Decoder() override {
    if (ok_) BZ2_bzDecompressEnd(&s_);
  }
  std::expected<std::size_t, std::string> read(char* buf, std::size_t n) override {
    if (!ok_) return std::unexpected("bzip2 decoder could not start");
    if (done_ || n == 0) return 0;
    const std::size_t want = std::min(n, kPiece);
    s_.next_out = buf;
    s_.avail_out = static_cast<unsigned>(want);
    for (;;) {
      if (s_.avail_in == 0 && pos_ < in_.size()) {
        const std::size_t take = std::min(in_.size() - pos_, kPiece);
        s_.next_in = const_cast<char*>(in_.data() + pos_);
        s_.avail_in = static_cast<unsigned>(take);
        pos_ += take;
      }
      const unsigned before = s_.avail_out;
      const int rc = BZ2_bzDecompress(&s_);
      if (rc == BZ_STREAM_END) {
        if (all_ && left_after(in_, s_.next_in, s_.avail_in).starts_with("BZh")) {
          // A stream's state cannot be reset: a new one takes over where
          // this one stopped, in input and output.
          char* next_in = s_.next_in;
          // The positions are saved because clearing s_ would lose them, and the old state must be
          // released before that or its memory would leak.
          const unsigned avail_in = s_.avail_in, avail_out = s_.avail_out;
          char* next_out = s_.next_out;
          BZ2_bzDecompressEnd(&s_);
          s_ = bz_stream{};
          ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
          // ok_ is false here, so the destructor does not end a stream that was never started, and
          // later reads fail at once.
          if (!ok_) return std::unexpected("bzip2 decoder could not start");
          s_.next_in = next_in;
          s_.avail_in = avail_in;
          s_.next_out = next_out;
          s_.avail_out = avail_out;
          if (s_.avail_out == 0) return want;
          continue;
        }
        done_ = true;
        return want - s_.avail_out;
      }
      if (rc != BZ_OK) return std::unexpected(std::string("invalid input: ") + bz_error_name(rc));
      if (s_.avail_out == 0) return want;
      // BZ2_bzDecompress returns BZ_OK even when it can do nothing, so truncated input shows only
      // as a call with no output and no input left. Without this test the loop would never end.
      if (before == s_.avail_out && s_.avail_in == 0 && pos_ >= in_.size())
        return std::unexpected("decompression not finished but EOF reached");
    }
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  bz_stream s_{};
  bool all_;
  bool ok_ = false;
  bool done_ = false;
};

std::string lzma_text(lzma_ret rc) {
  switch (rc) {
    case LZMA_FORMAT_ERROR: return "xz: not in the xz format";
    case LZMA_OPTIONS_ERROR: return "xz: unsupported options";
    case LZMA_DATA_ERROR: return "xz: compressed data is corrupt";
    case LZMA_BUF_ERROR: return "xz: unexpected end of input";
    case LZMA_MEM_ERROR: return "xz: out of memory";
    case LZMA_MEMLIMIT_ERROR: return "xz: memory limit exceeded";
    case LZMA_UNSUPPORTED_CHECK: return "xz: unsupported integrity check";
    default: return "xz: decoder error " + std::to_string(static_cast<int>(rc));
  }
}

// Runs liblzma over the view. Its counters are as wide as the view's size, so the input is handed
// over in one go, not in pieces. A memory limit of 0 is passed on as 1.
class XzDecoder final : public Decoder {
 public:
  XzDecoder(std::string_view in, std::uint64_t memory_limit, Streams streams) : in_(in) {
    // No flags: one stream, never the ones after it; concatenated: each
    // stream in turn (and the padding between them). liblzma checks the
    // limit against each block's headers before it allocates the block's
    // dictionary.
    ok_ = lzma_stream_decoder(&s_, memory_limit == 0 ? 1 : memory_limit,
                              streams == Streams::all ? LZMA_CONCATENATED : 0) == LZMA_OK;
  }
  // After a refusal liblzma reports what the refused block asked for, not
  // what it holds: the refused block allocated nothing.
  std::uint64_t memory_used() const override { return ok_ && !refused_ ? lzma_memusage(&s_) : 0; }
  bool memory_refused() const override { return refused_; }
  // lzma_end accepts a stream that holds only LZMA_STREAM_INIT, so no test of ok_ is needed.
  ~XzDecoder() override { lzma_end(&s_); }
  std::expected<std::size_t, std::string> read(char* buf, std::size_t n) override {
    if (!ok_) return std::unexpected("xz decoder could not start");
    if (done_ || n == 0) return 0;
    s_.next_out = reinterpret_cast<std::uint8_t*>(buf);
    s_.avail_out = n;
    for (;;) {
      if (s_.avail_in == 0 && pos_ < in_.size()) {
        s_.next_in = reinterpret_cast<const std::uint8_t*>(in_.data() + pos_);
        s_.avail_in = in_.size() - pos_;
        pos_ = in_.size();
      }
      // LZMA_FINISH tells liblzma that no more input comes. With concatenated streams it reports
      // the end only after that, and a truncated input then yields LZMA_BUF_ERROR. Once chosen it
      // stays chosen, as neither part of the condition can change back.
      const lzma_action action = (s_.avail_in == 0 && pos_ >= in_.size()) ? LZMA_FINISH : LZMA_RUN;
      const lzma_ret rc = lzma_code(&s_, action);
      if (rc == LZMA_STREAM_END) {
        done_ = true;
        return n - s_.avail_out;
      }
      if (rc != LZMA_OK) {
        // Recorded so that a caller can tell a refusal for memory from damaged data without
        // reading the message.
        refused_ = rc == LZMA_MEMLIMIT_ERROR;
        return std::unexpected(lzma_text(rc));
      }
      if (s_.avail_out == 0) return n;
    }
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ok_ = false;
  bool done_ = false;
  bool refused_ = false;
};

// Decodes the first zstd frame only; it takes no Streams argument, and what follows the frame is
// left unread.
class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder(std::string_view in, std::uint64_t memory_limit) : in_{in.data(), in.size(), 0}, d_(ZSTD_createDStream()) {
    // The window is the decoder's memory: the largest power of two within the limit.
    int log = 10;
    while (log < 31 && (std::uint64_t{1} << (log + 1)) <= memory_limit) ++log;
    // For a limit of 10 MiB the loop stops at 23, since 2^23 fits and 2^24 does not. The log never
    // goes below 10, a window of 1 KiB, or above 31. A frame that asks for a larger window fails
    // in read with windowTooLarge.
    if (d_) ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, log);
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
  std::expected<std::size_t, std::string> read(char* buf, std::size_t n) override {
    if (!d_) return std::unexpected("zstd decoder could not start");
    if (done_ || n == 0) return 0;
    ZSTD_outBuffer out{buf, n, 0};
    while (out.pos < out.size) {
      const std::size_t before_in = in_.pos, before_out = out.pos;
      const std::size_t rc = ZSTD_decompressStream(d_, &out, &in_);
      if (ZSTD_isError(rc)) {
        if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge) {
          refused_ = true;
          return std::unexpected("zstd: memory limit exceeded");
        }
        return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(rc));
      }
      // Zero means the frame is decoded and all its output has been delivered, so done_ cannot cut
      // off bytes still held by the library.
      if (rc == 0) {  // the first frame is complete
        done_ = true;
        break;
      }
      // All input is used and the call neither read nor wrote anything, so another call would do
      // the same; the frame is cut short.
      if (in_.pos == in_.size && before_in == in_.pos && before_out == out.pos)
        return std::unexpected("zstd: input ends inside the frame");
    }
    return out.pos;
  }
  bool memory_refused() const override { return refused_; }

 private:
  // Carries its own read position, which ZSTD_decompressStream moves forward, so no pos_ is
  // needed.
  ZSTD_inBuffer in_;
  ZSTD_DStream* d_;
  bool done_ = false;
  bool refused_ = false;
};

}  // namespace

// The memory limit reaches only the xz and zstd decoders, and the choice of streams only gzip,
// bzip2 and xz; the other combinations are dropped without an error.
std::unique_ptr<Decoder> Decoder::make(Codec codec, std::string_view input, std::uint64_t memory_limit,
                                       Streams streams) {
  switch (codec) {
    case Codec::gzip: return std::make_unique<GzipDecoder>(input, streams);
    case Codec::bzip2: return std::make_unique<Bzip2Decoder>(input, streams);
    case Codec::xz: return std::make_unique<XzDecoder>(input, memory_limit, streams);
    case Codec::zstd: return std::make_unique<ZstdDecoder>(input, memory_limit);
  }
  return nullptr;
}

std::expected<std::string, std::string> decode_all(Codec codec, std::string_view input, std::uint64_t limit,
                                                   std::uint64_t memory_limit, Streams streams) {
  auto d = Decoder::make(codec, input, memory_limit, streams);
  std::string out;
  char buf[65536];
  for (;;) {
    auto got = d->read(buf, sizeof buf);
    if (!got) return std::unexpected(got.error());
    // A read of a non-empty buffer returns 0 only at the end of the data, so this cannot stop the
    // loop early.
    if (*got == 0) return out;
    // Checked before the append, so out never grows past the limit: output of exactly limit bytes
    // passes and one byte more fails. At most one buffer is decoded beyond the limit, however
    // large the data would become.
    if (out.size() + *got > limit)
      return std::unexpected("decoded data larger than " + std::to_string(limit) + " bytes");
    out.append(buf, *got);
  }
}

}  // namespace qy::archive
