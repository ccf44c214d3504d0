// The paste records: the submission (Paste), the index line (PasteIndex),
// the creation answer (Response) and a thread post (ThreadPost), with their
// readers and compact writers. Plain value types; copy freely. Readers and
// writers are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::model {

struct Paste {
  std::optional<std::string> content;
  std::optional<std::string> cid;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> keywords;
  std::optional<std::string> reply_to;
  bool operator==(const Paste&) const = default;
};

using Ngrams = std::vector<std::pair<std::string, std::uint64_t>>;

struct PasteIndex {
  std::string id;
  std::string title;
  std::string author;
  std::string client;
  std::string user_agent;
  std::optional<std::string> description;
  std::vector<std::string> keywords;
  std::string cid;
  std::string witness;
  std::string timestamp;
  std::string filename;
  Ngrams ngrams;
  std::optional<std::string> ipfs_cid;
  std::optional<std::string> reply_to;
  std::uint64_t size = 0;
  std::string uucp_path;
  std::optional<std::string> root;
  bool operator==(const PasteIndex&) const = default;

  // Deep copy of all members (the type is a plain value; this names it).
  PasteIndex copy() const { return *this; }
};

struct Response {
  std::string id;
  std::string cid;
  std::optional<std::string> ipfs_cid;
  std::string witness;
  std::string url;
  std::string permalink;
  std::string uucp_path;
  std::optional<std::string> reply_to;
};

struct ThreadPost {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> reply_to;
  std::string timestamp;
  std::uint64_t size = 0;
  std::string url;
  std::uint64_t depth = 0;
  std::string content_excerpt;
};

// Reading errors end with " at line L column C" (JSON) or carry no position
// (forms).
std::expected<Paste, std::string> read_paste_json(std::string_view text);
// Pairs already decoded. A `keywords` field refuses the whole form.
std::expected<Paste, std::string> read_paste_form(
    const std::vector<std::pair<std::string, std::string>>& pairs);
// A URL-encoded body.
std::expected<Paste, std::string> read_paste_form(std::string_view body);
std::string write_paste(const Paste& p);

std::expected<PasteIndex, std::string> read_paste_index(std::string_view text);
// Compact JSON, all 17 members, no line feed.
std::string write_paste_index(const PasteIndex& r);
void write_paste_index(const PasteIndex& r, std::string& out);

std::string write_response(const Response& r);
// Members in name order: content_excerpt first, url last.
std::string write_thread_post(const ThreadPost& p);
std::string write_thread_posts(const std::vector<ThreadPost>& posts);

}  // namespace quillory::model
