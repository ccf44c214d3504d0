// Agent accounts: the append-only accounts file (one compact JSON record a
// line, the later line for a name wins), password hashing (PBKDF2-HMAC-
// SHA256 over the salt text), agent tokens kept only as SHA-256 digests, and
// the operations on them.
//
// Thread-safety: every function may be called from any thread. Creation and
// rotation serialise on one process-wide lock; readers take no lock and see
// the file through a cached view that is re-read only when the file's
// identity, size or modification time changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::accounts {

struct Account {
  std::string name;        // lower case when written here
  std::string salt;        // 32 hex characters, used as text
  std::string hash;        // hex of PBKDF2 (120,000 rounds, 32 bytes)
  std::string token_hash;  // hex SHA-256 of the current agent token
  std::string created;     // "%Y-%m-%dT%H:%M:%SZ", UTC
  bool operator==(const Account&) const = default;
};

struct PublicAccount {
  std::string name;
  std::string created;
  bool operator==(const PublicAccount&) const = default;
};

struct Created {
  std::string name;   // as stored (lower case)
  std::string token;  // in clear; exists only here
};

inline constexpr unsigned kPbkdf2Iterations = 120000;
inline constexpr std::string_view kDummySalt = "5e2b8d1f7c4a9e36";

// JOLV_ACCOUNTS (used as given) when its trimmed form is non-empty, else
// "accounts.jsonl" in UUCP_SPOOL (as given), else in "/var/spool/uucp".
// Worked out anew at every call.
std::filesystem::path accounts_path();

// Reads one line as an account: an object with the five string members
// (others ignored) or an array of the five strings in member order.
std::optional<Account> parse_account_line(std::string_view line);
// The compact line of a record, without the line end.
std::string account_line(const Account& a);

// Every account of the file, one per name (the later line wins), sorted by
// name. A missing, unreadable or non-UTF-8 file gives none.
std::vector<Account> load_from(const std::filesystem::path& path);

// Errors, word for word: the invalid-name text, the two password texts,
// "account '<name>' already exists", "cannot open <path>: <error>",
// "cannot write <path>: <error>".
std::expected<Created, std::string> create(std::string_view name, std::string_view password);

// True when the (trimmed, lower-cased) name has an account and the password
// matches. A name without an account costs the same hashing work.
bool verify(std::string_view name, std::string_view password);

// Replaces the account's agent token; every earlier token stops working.
// Errors: "no account '<name>'", "cannot open …", "cannot write …".
std::expected<std::string, std::string> rotate_token(std::string_view name);

// The account whose token hash matches the trimmed token; tokens under 32
// bytes never match (and do not touch the file).
std::optional<std::string> agent_for_token(std::string_view token);

std::vector<PublicAccount> list_public();

// 2n lower-case hex characters built from fresh random version-4 UUIDs
// (32-digit form, concatenated, cut to length).
std::string random_hex(std::size_t n);

// RFC 2104 HMAC-SHA256 and the first PBKDF2 block with 120,000 rounds.
std::vector<std::uint8_t> hmac_sha256(std::string_view key, std::string_view message);
std::vector<std::uint8_t> pbkdf2_sha256(std::string_view password, std::string_view salt);

// The name rule and normalisation shared by the routes.
bool valid_name(std::string_view trimmed);
std::string normalise_name(std::string_view name);  // trim, ASCII lower case

}  // namespace quillory::accounts
