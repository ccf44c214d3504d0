#include "server/intake/accounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/core.h>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "server/model/spool.hpp"

namespace quillory::accounts {
namespace {

namespace fsys = std::filesystem;
// One parse of the file: the accounts in name order, and the first of them
// (in that order) for each token digest.
struct AccountList {
  std::vector<Account> list;
  std::unordered_map<std::string, std::size_t> by_token;
};

// Held by creation and rotation, from reading the file to the end of the
// write, so two creations of one name cannot both succeed.
std::mutex CREATE_LOCK;

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !qy::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// ---- cached view ----------------------------------------------------------
//
// Every request carrying a token asks for the accounts; parsing the whole
// file each time would make token checks grow with the file. The view is
// re-read when the file's identity, size or times change, and dropped by
// every write of this process (an inode can be reused by a later rename
// within one clock tick).

struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct stat& st) {
  return Stamp{st.st_dev,          st.st_ino,          st.st_size,
               st.st_mtim.tv_sec,  st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
               st.st_ctim.tv_nsec};
}

struct View {
  std::string path;
  Stamp stamp;
  std::shared_ptr<const AccountList> accounts;
};

std::mutex view_mu;
View view;  // guarded by view_mu

void drop_view() {
  std::lock_guard lock(view_mu);
  view = View{};
}

AccountList parse_accounts(std::string_view text) {
  std::map<std::string, Account> by_name;
  // A bad byte costs only its own line, never every account.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!qy::text::is_valid_utf8(line) || qy::text::trim(line).empty()) continue;
    if (auto a = parse_account_line(line)) {
      std::string key = a->name;
      by_name.insert_or_assign(std::move(key), std::move(*a));
    }
  }
  AccountList out;
  out.list.reserve(by_name.size());
  for (auto& [_, a] : by_name) {
    out.by_token.try_emplace(a.token_hash, out.list.size());
    out.list.push_back(std::move(a));
  }
  return out;
}

std::shared_ptr<const AccountList> accounts_at(const fsys::path& path) {
  static const auto empty = std::make_shared<const AccountList>();
  struct stat first {};
  if (::stat(path.c_str(), &first) != 0) return empty;
  {
    std::lock_guard lock(view_mu);
    if (view.accounts && view.path == path.native() && view.stamp == stamp_of(first))
      return view.accounts;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return empty;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return empty;
  }
  Stamp stamp = stamp_of(st);
  // Read from the descriptor whose stamp we took: a change after the fstat
  // gives a newer stamp next time, and so a fresh read.
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  auto parsed = std::make_shared<const AccountList>(parse_accounts(text));
  if (got == static_cast<std::size_t>(st.st_size)) {
    std::lock_guard lock(view_mu);
    view = View{path.native(), stamp, parsed};
  }
  return parsed;
}

const Account* find_account(const AccountList& accounts, std::string_view name) {
  const auto& list = accounts.list;
  auto it = std::lower_bound(list.begin(), list.end(), name,
                             [](const Account& a, std::string_view n) { return a.name < n; });
  return (it != list.end() && it->name == name) ? &*it : nullptr;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && qy::crypto::constant_time_equal(a, b);
}

std::string hash_password(std::string_view password, std::string_view salt) {
  return qy::crypto::hex_encode(pbkdf2_sha256(password, salt));
}

// One whole-line write with O_APPEND, flushed to disk. When an earlier write
// failed half-way and left a line without its end, the new line starts on a
// fresh line so it still reads as a record.
std::expected<void, std::string> append_account(const fsys::path& path, const Account& a) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), qy::text::last_os_error()));
  std::string line = account_line(a);
  line.push_back('\n');
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  auto fail = [&](std::string why) {
    ::close(fd);
    drop_view();
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), why));
  };
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(qy::text::last_os_error());
  if (static_cast<std::size_t>(n) != line.size())
    return fail(fmt::format("short write ({} of {} bytes)", n, line.size()));
  if (::fsync(fd) != 0) return fail(qy::text::last_os_error());
  ::close(fd);
  drop_view();
  return {};
}

}  // namespace

fsys::path accounts_path() {
  if (auto v = env_utf8("JOLV_ACCOUNTS"); v && !qy::text::trim(*v).empty()) return fsys::path(*v);
  // The one spool setting of the server, so accounts never land apart from
  // the pastes (and an empty UUCP_SPOOL never means the working directory).
  return fsys::path(handlers::spool_dir()) / "accounts.jsonl";
}

std::vector<Account> load_from(const fsys::path& path) { return accounts_at(path)->list; }

bool valid_name(std::string_view n) {
  if (n.empty() || n.size() > 32) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(n.front())) return false;
  return std::all_of(n.begin(), n.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '_' || c == '.'; });
}

std::string normalise_name(std::string_view name) {
  return qy::text::ascii_lower(qy::text::trim(name));
}

std::expected<Created, std::string> create(std::string_view name, std::string_view password) {
  std::string_view trimmed = qy::text::trim(name);
  if (!valid_name(trimmed))
    return std::unexpected(
        "invalid name: use 1-32 of a-z, 0-9, '-', '_' or '.', starting with a letter or digit");
  if (password.size() < 8) return std::unexpected("password must be at least 8 characters");
  if (password.size() > 256) return std::unexpected("password must be at most 256 characters");
  std::string lower = normalise_name(trimmed);

  // The costly hash needs nothing from the file, so it is made before the
  // lock is taken; the outcome is the same.
  Account a;
  a.name = lower;
  a.salt = random_hex(16);
  a.hash = hash_password(password, a.salt);
  std::string token = random_hex(32);
  a.token_hash = qy::crypto::sha256_hex(token);
  a.created = qy::text::rfc3339_seconds_now();

  fsys::path path = accounts_path();
  std::lock_guard lock(CREATE_LOCK);
  if (find_account(*accounts_at(path), lower))
    return std::unexpected(fmt::format("account '{}' already exists", lower));
  if (path.has_parent_path()) (void)qy::fs::make_dirs(path.parent_path(), 0777);
  if (auto r = append_account(path, a); !r) return std::unexpected(r.error());
  return Created{lower, token};
}

bool verify(std::string_view name, std::string_view password) {
  std::string lower = normalise_name(name);
  auto list = accounts_at(accounts_path());
  if (const Account* a = find_account(*list, lower)) {
    std::string h = hash_password(password, a->salt);
    return equal_in_constant_time(h, a->hash);
  }
  (void)pbkdf2_sha256(password, kDummySalt);
  return false;
}

std::expected<std::string, std::string> rotate_token(std::string_view name) {
  std::string lower = normalise_name(name);
  fsys::path path = accounts_path();
  std::lock_guard lock(CREATE_LOCK);
  auto list = accounts_at(path);
  const Account* found = find_account(*list, lower);
  if (!found) return std::unexpected(fmt::format("no account '{}'", lower));
  std::string token = random_hex(32);
  std::string body;
  for (const Account& a : list->list) {
    Account out = a;
    if (a.name == lower) out.token_hash = qy::crypto::sha256_hex(token);
    body += account_line(out);
    body.push_back('\n');
  }
  // The whole file is replaced through a temporary file and a rename, so a
  // failure leaves the old file (and the old token) in force.
  qy::fs::AtomicOptions opts;
  struct stat st {};
  opts.mode = (::stat(path.c_str(), &st) == 0) ? (st.st_mode & 07777) : 0644;
  auto r = qy::fs::write_atomic(path, body, opts);
  drop_view();
  if (!r) return std::unexpected(fmt::format("cannot write {}: {}", path.string(), r.error()));
  return token;
}

std::optional<std::string> agent_for_token(std::string_view token) {
  std::string_view t = qy::text::trim(token);
  if (t.size() < 32) return std::nullopt;
  std::string digest = qy::crypto::sha256_hex(t);
  // The digest of the presented token picks the candidate; the final
  // comparison still runs in constant time.
  auto accounts = accounts_at(accounts_path());
  auto it = accounts->by_token.find(digest);
  if (it == accounts->by_token.end()) return std::nullopt;
  const Account& a = accounts->list[it->second];
  if (!equal_in_constant_time(digest, a.token_hash)) return std::nullopt;
  return a.name;
}

std::vector<PublicAccount> list_public() {
  auto accounts = accounts_at(accounts_path());
  std::vector<PublicAccount> out;
  out.reserve(accounts->list.size());
  for (const Account& a : accounts->list) out.push_back({a.name, a.created});
  return out;
}

std::string random_hex(std::size_t n) {
  std::string out;
  out.reserve(2 * n + 32);
  while (out.size() < 2 * n) {
    for (char c : qy::crypto::uuid_v4())
      if (c != '-') out.push_back(c);
  }
  out.resize(2 * n);
  return out;
}

std::vector<std::uint8_t> hmac_sha256(std::string_view key, std::string_view message) {
  return qy::crypto::hmac_sha256(key, message);
}

std::vector<std::uint8_t> pbkdf2_sha256(std::string_view password, std::string_view salt) {
  return qy::crypto::pbkdf2_sha256(password, salt, kPbkdf2Iterations, 32);
}

}  // namespace quillory::accounts

// ---- the account line ------------------------------------------------------
#include "lib/json/record.hpp"

namespace quillory::accounts {
namespace {

const qy::json::Record<Account>& account_record() {
  static const qy::json::Record<Account> r{"Account",
                                           {
                                               qy::json::required("name", &Account::name),
                                               qy::json::required("salt", &Account::salt),
                                               qy::json::required("hash", &Account::hash),
                                               qy::json::required("token_hash", &Account::token_hash),
                                               qy::json::required("created", &Account::created),
                                           },
                                           qy::json::ArrayForm::exact};
  return r;
}

}  // namespace

std::optional<Account> parse_account_line(std::string_view line) {
  auto a = account_record().read(line);
  if (!a) return std::nullopt;
  return std::move(*a);
}

std::string account_line(const Account& a) {
  std::string out;
  account_record().write(a, out);
  return out;
}

}  // namespace quillory::accounts
