// The real token values, read from the operator's sops-encrypted credential
// registry, and the search of served text for them. No token value is ever
// logged, stored or sent: a hit is described by the token's length and at
// most its first four bytes (cut at a character boundary), or by the
// vendor's prefix.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowcap::engine {

// A token shorter than this many bytes is not kept.
inline constexpr std::size_t kMinTokenBytes = 16;

struct SopsRun {
  std::string program = "sops";  // looked up in PATH unless it holds a "/"
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

// The token values of "/cloudflare/named" in ascending order of their
// names; empty on any failure (no file, sops missing or failing or past
// its deadline, no JSON, no usable token). The age key file handed to sops
// is key_file, else this process's SOPS_AGE_KEY_FILE, else
// "{HOME}/.config/sops/age/keys.txt".
std::vector<std::string> load_real_tokens(const std::string& path, const std::optional<std::string>& key_file,
                                          const SopsRun& sops = {});

// Why the registry cannot be decrypted before sops is even run: the file is
// not there ("{path}: does not exist") or sops is not ("sops: not found in
// PATH"); none when both are.
std::optional<std::string> registry_lack(const std::string& path, const SopsRun& sops = {});

// The token values of a decrypted registry document (the same rules).
std::vector<std::string> tokens_of_registry(std::string_view json_text);

// The vendor's token prefix this build searches for (empty: no prefix scan).
std::string_view token_prefix();

// The first hit in text: "token({n}ch,{first bytes}…) present" for a token
// value, "{prefix}-shaped token present" for the prefix followed by 30 or
// more token characters; none without a hit. An empty prefix skips the
// shape scan.
std::optional<std::string> find_leak(std::string_view text, const std::vector<std::string>& tokens,
                                     std::string_view prefix);
std::optional<std::string> find_leak(std::string_view text, const std::vector<std::string>& tokens);

}  // namespace marrowcap::engine
