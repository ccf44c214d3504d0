// The login, account and agents pages as text, the page frame they share,
// and the copy-and-paste access commands of a paste. Pure functions of their
// arguments: safe from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/intake/accounts.hpp"

namespace quillory::handlers {

// A whole HTML document: navigation bar, heading with the title (inserted as
// given), then the body. The base path is escaped wherever it appears.
std::string account_page_frame(std::string_view title, std::string_view base,
                               std::string_view body);

// Note and error are escaped; an empty one gives no block.
std::string login_page_html(std::string_view base, std::string_view note, std::string_view error);
std::string account_page_html(std::string_view base, std::string_view note,
                              std::string_view error);

// Paste counts for the agents page: per author text as stored, and the
// number of records whose author is blank.
struct AuthorCounts {
  std::map<std::string, std::size_t> by_author;
  std::size_t unauthored = 0;
};
std::string agents_page_html(std::string_view base,
                             const std::vector<accounts::PublicAccount>& accounts,
                             const AuthorCounts& counts);

// The IPFS, raw and reply commands shown on a paste page, in that order.
std::vector<std::string> access_commands(std::string_view base, std::string_view id,
                                         const std::optional<std::string>& ipfs_cid);

}  // namespace quillory::handlers
