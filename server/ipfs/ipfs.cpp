/*
 * Turns paste bytes into content-addressed blocks on disk and looks blocks and pastes up by CID.
 * Adding content runs through add_pieces, which feeds a chunker piece by piece and passes its
 * blocks to store_blocks, directly for one leaf or through a writer thread for more; the last CID
 * stored is the root that callers get back. Block writes end in write_block_in, while put_verified
 * first checks bytes that arrive with a claimed CID. Paste lookups cut a short token out of the
 * CID and ask the shared spool views for a file stem carrying it.
 */
#include "server/ipfs/ipfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <fmt/core.h>
#include <system_error>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "lib/multiformats/cbor.hpp"
#include "lib/text/text.hpp"
#include "server/ipfs/spool_tokens.hpp"

namespace quillory::ipfs {

namespace {

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::ipfs"};
  return log;
}

std::string os_error(int err) { return qy::text::os_error_text(err); }

// Unique per write within this process; the process id keeps processes apart.
std::string temp_suffix() {
  // Relaxed order is enough: only the uniqueness of each number matters, and no other data is
  // published through the counter. Process 4312 gets ".tmp-4312-0", then ".tmp-4312-1".
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
}

// On false, errno still holds the cause of the failed write, so a caller must save it before
// making another system call.
bool write_all(int fd, ByteSpan bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked; the loop goes on from the first byte not yet written.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool is_base32_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

// A view, not a copy: it is valid only as long as the bytes behind it.
std::string_view as_chars(ByteSpan bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace

std::optional<Path> repo_root() {
  const char* env = std::getenv("IPFS_PATH");
  std::string dir(kDefaultRepo);
  if (env && *env) dir = env;  // any bytes: a path need not be UTF-8
  std::error_code ec;
  // The status of the path itself is taken without following a symlink, so a link counts as
  // existing whatever its target.
  auto st = std::filesystem::symlink_status(dir, ec);
  if (ec || !std::filesystem::exists(st)) return std::nullopt;
  return Path(dir);
}

std::optional<Path> block_path_in(const Path& repo, std::string_view cid) {
  auto parsed = qy::mf::parse_cid(cid);
  if (!parsed) return std::nullopt;
  // The file name comes from the multihash alone, so two CIDs that differ only in version or codec
  // share one block file.
  std::string key = qy::mf::base32_upper(parsed->hash.bytes());
  if (key.size() < 4) return std::nullopt;
  // The shard is the two characters before the last one: a key ending in "WXYZ" goes to shard
  // "XY". The length check above keeps the subtraction from wrapping around.
  std::string shard = key.substr(key.size() - 3, 2);
  return repo / "blocks" / shard / (key + ".data");
}

std::expected<Path, std::string> write_block_in(const Path& repo, std::string_view cid,
                                                ByteSpan bytes) {
  auto path = block_path_in(repo, cid);
  if (!path) return std::unexpected(fmt::format("invalid CID: {}", cid));
  Path dir = path->parent_path();
  if (dir.empty()) return std::unexpected(std::string("block path has no parent"));
  // A new block is an unnamed file linked into place: one change of the
  // shard directory, no temporary name to create and rename.
  auto created = qy::fs::create_exclusive_whole(*path, as_chars(bytes), 0644, /*sync_data=*/false);
  // The directory is looked at only after a failed create. Failures with the directory present
  // fall through to the temporary file below.
  if (!created && ::access(dir.c_str(), F_OK) != 0) {
    // The shard directory is made only when missing: most writes find it.
    if (auto made = qy::fs::make_dirs(dir); !made)
      return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), made.error()));
    created = qy::fs::create_exclusive_whole(*path, as_chars(bytes), 0644, /*sync_data=*/false);
  }
  if (created && *created == qy::fs::CreateOutcome::created) {
    logger().info("📦 IPFS block stored: {}", path->string());
    return *path;
  }
  // A file already there (maybe cut by a crash) is replaced whole.
  Path tmp = *path;
  // This replaces ".data", giving "{KEY}.tmp-{pid}-{n}" in the same shard directory. The rename
  // below therefore stays within one directory, and an unfinished file never carries a block's
  // name.
  tmp.replace_extension(temp_suffix());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The shard directory can still be missing here, so it is made and the open tried once more.
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (auto made = qy::fs::make_dirs(dir); !made)
      return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), made.error()));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", tmp.string(), os_error(errno)));
  bool ok = write_all(fd, bytes);
  // Saved before close, which may overwrite errno. An error from close counts only when the writes
  // went well, so the first cause is the one reported.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", tmp.string(), os_error(err)));
  }
  // Rename swaps the file in one step, so a reader opens either the old block or the new one. The
  // path also gets a new inode, by which drop_oldest in fetched_store.cpp knows that a fetched
  // block has been written again and must be kept.
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("cannot rename into {}: {}", path->string(), os_error(err)));
  }
  logger().info("📦 IPFS block stored: {}", path->string());
  return *path;
}

// Every check comes before the write, so a refused block leaves nothing in the store.
std::expected<Path, std::string> put_verified(std::string_view cid, ByteSpan bytes) {
  auto repo = repo_root();
  if (!repo)
    return std::unexpected(fmt::format(
        "no IPFS repo (set IPFS_PATH; default {} does not exist)", kDefaultRepo));
  auto parsed = qy::mf::parse_cid(cid);
  if (!parsed) return std::unexpected(fmt::format("invalid CID {}: {}", cid, parsed.error()));
  // The digest is recomputed below with SHA-256 only; a CID naming another hash cannot be checked
  // and is refused.
  if (parsed->hash.code != qy::mf::kSha2_256)
    return std::unexpected(fmt::format("unsupported multihash 0x{:x} for {}", parsed->hash.code, cid));
  auto digest = qy::crypto::sha256(qy::crypto::ByteView(bytes));
  if (parsed->hash.digest != digest)
    return std::unexpected(fmt::format("block does not hash to {} (got sha2-256 {})", cid,
                                       qy::crypto::hex_encode(qy::crypto::ByteView(digest))));
  // Readers of a DAG-CBOR block trust it to decode; a block that does not
  // would be served and linked under a codec it breaks.
  if (parsed->codec == qy::mf::kDagCbor)
    if (auto decoded = qy::mf::cbor::decode(bytes); !decoded)
      return std::unexpected(fmt::format("block is not valid DAG-CBOR for {}: {}", cid, decoded.error()));
  return write_block_in(*repo, cid, bytes);
}

bool store_blocks(const std::vector<qy::mf::Block>& blocks, std::optional<qy::mf::Cid>& last) {
  for (const auto& [cid, bytes] : blocks) {
    auto repo = repo_root();
    if (!repo) return false;
    if (!write_block_in(*repo, cid.to_string(), bytes)) return false;
    // Set only after the write succeeded, so after a failure it still names the last block stored.
    // An empty list returns true and leaves it as it was.
    last = cid;
  }
  return true;
}

namespace {

// Hands finished batches from the adder to a writer thread, so that hashing
// the next chunks overlaps with writing the last ones. Batches are written
// in order; a short queue bounds the memory held beside the content.
class BlockWriter {
 public:
  BlockWriter() : thread_([this] { run(); }) {}
  ~BlockWriter() { finish(); }

  // False once a write has failed: the caller stops feeding.
  bool submit(std::vector<qy::mf::Block> batch) {
    // A push may complete no block. Nothing is queued then, but the caller still learns of an
    // earlier failure.
    if (batch.empty()) return ok();
    std::unique_lock lock(mutex_);
    // Waits while four batches are queued. The failure flag is part of the condition because a
    // writer that has stopped will never make room again.
    room_.wait(lock, [&] { return queue_.size() < kMaxQueued || failed_; });
    if (failed_) return false;
    queue_.push_back(std::move(batch));
    ready_.notify_one();
    return true;
  }
  // Waits for every queued batch; true when all were written.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      ready_.notify_one();
    }
    // finish runs twice when called by hand, the second time from the destructor; by then the
    // thread is joined and this step is skipped.
    if (thread_.joinable()) thread_.join();
    // Read without the lock, because the only thread that sets it has ended.
    return !failed_;
  }
  const std::optional<qy::mf::Cid>& last() const { return last_; }

 private:
  static constexpr std::size_t kMaxQueued = 4;

  bool ok() {
    std::lock_guard lock(mutex_);
    return !failed_;
  }
  void run() {
    while (true) {
      std::vector<qy::mf::Block> batch;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        // Waking with an empty queue means closed. Batches still queued at closing are written
        // first, since the loop returns only once none is left.
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      // Runs outside the lock, so the adder can queue further batches during the disk writes.
      if (!store_blocks(batch, last_)) {
        std::lock_guard lock(mutex_);
        failed_ = true;
        // Later batches are discarded: without the failed one the tree would be incomplete. The
        // notify below wakes a submit that is waiting for room.
        queue_.clear();
        room_.notify_all();
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::vector<qy::mf::Block>> queue_;
  bool closed_ = false;
  bool failed_ = false;
  std::optional<qy::mf::Cid> last_;  // touched by the writer thread only until joined
  // Declared last so that it is constructed last: run starts at once and uses the mutex,
  // conditions and flags above.
  std::thread thread_;
};

}  // namespace

std::optional<std::string> ipfs_add_bytes(ByteSpan content, std::vector<qy::mf::Block>* written) {
  // The empty function selects the callback overload and makes add_pieces skip the hand-back.
  if (!written) return ipfs_add_bytes(content, std::function<void(const qy::mf::Block&)>());
  return ipfs_add_bytes(content, [written](const qy::mf::Block& b) { written->push_back(b); });
}

namespace {

// Adds `size` bytes handed out by next(at): the bytes from `at` on (at
// least one while at < size), valid until the next call.
std::optional<std::string> add_pieces(std::uint64_t size, const std::function<std::optional<ByteSpan>(std::uint64_t)>& next,
                                      const std::function<void(const qy::mf::Block&)>& on_block) {
  if (!repo_root()) return std::nullopt;
  qy::mf::FileAdder adder;
  auto keep = [&on_block](const std::vector<qy::mf::Block>& blocks) {
    if (on_block)
      for (const auto& b : blocks) on_block(b);
  };
  // Empty content also comes this way: the loop does not run and whatever blocks there are come
  // from finish.
  if (size <= qy::mf::AdderOptions{}.chunk_size) {
    // One leaf, the common paste: no writer thread for a single block.
    std::optional<qy::mf::Cid> last;
    std::vector<qy::mf::Block> pushed;
    for (std::uint64_t at = 0; at < size;) {
      auto piece = next(at);
      if (!piece || piece->empty()) return std::nullopt;
      auto p = adder.push(*piece);
      // Without progress the offset would stay put and the loop would never end.
      if (p.consumed == 0) return std::nullopt;
      at += p.consumed;
      for (auto& b : p.blocks) pushed.push_back(std::move(b));
    }
    auto rest = adder.finish();
    // The order matters: the blocks from finish go last, so that last ends up as the root CID.
    if (!store_blocks(pushed, last) || !store_blocks(rest, last) || !last) return std::nullopt;
    keep(pushed);
    keep(rest);
    return last->to_string();
  }
  BlockWriter writer;
  std::uint64_t offset = 0;
  bool ok = true;
  while (ok && offset < size) {
    auto piece = next(offset);
    if (!piece || piece->empty()) {
      ok = false;
      break;
    }
    auto pushed = adder.push(*piece);
    // Must come before submit, which moves the blocks away. The callback therefore sees a block
    // before it is on disk, and only the returned CID tells that all were stored.
    keep(pushed.blocks);
    ok = writer.submit(std::move(pushed.blocks));
    if (pushed.consumed == 0) break;
    offset += pushed.consumed;
  }
  if (ok) {
    auto rest = adder.finish();
    keep(rest);
    ok = writer.submit(std::move(rest));
  }
  // finish is called first even when ok is already false: it joins the thread, and only after that
  // may last be read.
  if (!writer.finish() || !ok) return std::nullopt;
  if (!writer.last()) return std::nullopt;
  return writer.last()->to_string();
}

}  // namespace

std::optional<std::string> ipfs_add_bytes(ByteSpan content, const std::function<void(const qy::mf::Block&)>& on_block) {
  return add_pieces(
      content.size(), [content](std::uint64_t at) -> std::optional<ByteSpan> { return content.subspan(at); },
      on_block);
}

std::optional<std::string> ipfs_add_file(int fd, std::uint64_t begin, std::uint64_t size) {
  // Lives outside the lambda because the returned span points into it; the next read replaces it.
  std::optional<std::string> piece;
  return add_pieces(
      size,
      [&](std::uint64_t at) -> std::optional<ByteSpan> {
        // With 2.5 MiB in all, a read at 2 MiB asks for the remaining 0.5 MiB. The offset moves by
        // what the adder consumed, not by what was read.
        piece = qy::fs::pread_at(fd, begin + at, std::min<std::uint64_t>(size - at, std::uint64_t{1} << 20));
        if (!piece) return std::nullopt;
        return ByteSpan(reinterpret_cast<const std::uint8_t*>(piece->data()), piece->size());
      },
      {});
}

std::string cid_from_digest(ByteSpan digest) {
  // CID version 1, raw codec, sha2-256 and a digest length of 32, so the digest must be exactly 32
  // bytes. The 36 bytes give 58 base32 characters, 59 with the "b".
  qy::mf::Bytes raw{0x01, 0x55, 0x12, 0x20};
  raw.insert(raw.end(), digest.begin(), digest.end());
  return "b" + qy::mf::base32_lower(raw);
}

std::string paste_cid(ByteSpan content) {
  return cid_from_digest(qy::crypto::sha256(qy::crypto::ByteView(content)));
}

std::optional<std::string> cid_token(std::string_view cid) {
  constexpr std::string_view prefix = "bafkrei";
  if (!cid.starts_with(prefix) || cid.size() < prefix.size() + 12) return std::nullopt;
  // "bafkrei" spells the first 30 of the 32 header bits, so these 12 characters (60 bits) hold the
  // last two and the first 58 bits of the digest.
  auto token = cid.substr(prefix.size(), 12);
  if (!std::all_of(token.begin(), token.end(), is_base32_char)) return std::nullopt;
  return std::string(token);
}

std::string stamp_cid_token(std::string_view name, std::string_view cid) {
  auto token = cid_token(cid);
  if (!token) return std::string(name);
  std::string suffix = "_" + *token;
  // A name that already carries the token is returned unchanged, so stamping twice adds it once.
  if (name.find(suffix) != std::string_view::npos) return std::string(name);
  auto dot = name.find('.');
  // "notes.tar.gz" becomes "notes_{token}.tar.gz". A name with a leading dot, such as ".env", gets
  // the token at its end, as does one without a dot.
  if (dot != std::string_view::npos && dot != 0)
    return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
  return std::string(name) + suffix;
}

namespace {

// Only a whole CID names a paste: a text that merely starts like one
// (followed by anything at all) must not resolve to someone's paste.
std::optional<std::string> paste_token_of(std::string_view cid) {
  if (!qy::mf::parse_cid(cid)) return std::nullopt;
  return cid_token(cid);
}

}  // namespace

std::optional<std::string> paste_id_for_cid(const Path& spool, std::string_view cid) {
  auto token = paste_token_of(cid);
  if (!token) return std::nullopt;
  return smallest_stem_with_token(spool, *token);
}

PasteForCid paste_for_cid(const Path& spool, std::string_view cid) {
  PasteForCid out;
  auto token = paste_token_of(cid);
  // The defaults go back: no id, and alias_may_exist true, since the spool was not asked.
  if (!token) return out;
  auto known = stem_with_token_and_alias(spool, *token, std::string(cid) + ".cid");
  out.id = std::move(known.stem);
  out.alias_may_exist = known.alias_may_exist;
  return out;
}

std::optional<Bytes> ipfs_cat(std::string_view cid) {
  auto repo = repo_root();
  if (!repo) return std::nullopt;
  auto path = block_path_in(*repo, cid);
  if (!path) return std::nullopt;
  auto bytes = qy::fs::read_file(*path);
  if (!bytes) return std::nullopt;
  return Bytes(bytes->begin(), bytes->end());
}

bool has_block(std::string_view cid) {
  auto repo = repo_root();
  if (!repo) return false;
  auto path = block_path_in(*repo, cid);
  if (!path) return false;
  std::error_code ec;
  // The error code overload answers false instead of throwing when the file is missing or cannot
  // be examined. The content is not read.
  return std::filesystem::is_regular_file(*path, ec);
}

std::expected<std::vector<std::string>, std::string> dag_links(std::string_view cid,
                                                               ByteSpan bytes) {
  auto parsed = qy::mf::parse_cid(cid);
  if (!parsed) return std::unexpected(fmt::format("invalid CID {}: {}", cid, parsed.error()));
  if (parsed->codec == qy::mf::kRaw) return std::vector<std::string>{};
  // Other codecs, DAG-CBOR among them, are an error rather than an empty list, so a walk cannot
  // mistake such a block for a leaf.
  if (parsed->codec != qy::mf::kDagPb)
    return std::unexpected(fmt::format("cannot walk codec 0x{:x} for {}", parsed->codec, cid));
  auto node = qy::mf::decode_dag_pb(bytes);
  if (!node) return std::unexpected(fmt::format("cannot decode dag-pb {}: {}", cid, node.error()));
  std::vector<std::string> out;
  out.reserve(node->links.size());
  for (const auto& l : node->links) out.push_back(l.hash->to_string());
  return out;
}

std::optional<std::string> canonical_cid(std::string_view cid) {
  auto parsed = qy::mf::parse_cid(cid);
  if (!parsed) return std::nullopt;
  // Parsing and printing again gives different spellings of one CID the same text, so callers can
  // compare and look up CIDs as plain strings.
  return parsed->to_string();
}

}  // namespace quillory::ipfs
