/*
 * Supplies the inputs of the graph and matches posts to tasks. The readers answer an unusable file
 * with an empty value, not an error, so one bad document does not stop a build. claim_of joins a
 * task's record with what its document links to. cite then inverts the claims into tables from key
 * to claimants, so it needs the claims of all tasks at once, and it answers by their positions.
 */
#include "server/desk/xref_sources.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/text/text.hpp"

namespace quillory::xref {

namespace {

// A missing member and one of another type look the same to the caller, so a numeric "id" drops
// its line.
std::optional<std::string> text_member(const nlohmann::json& v, const char* name) {
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Catalogue catalogue_of(std::string_view text) {
  Catalogue out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // For a last line without a newline this lands one past the end, which stops the loop.
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // One bad line must not cost every title.
    if (line.empty() || !qy::text::is_valid_utf8(line)) continue;
    auto v = qy::json::parse(line);
    if (!v || !v->is_object()) continue;
    auto id = text_member(*v, "id");
    if (!id || id->empty()) continue;
    // Replaces the whole entry: a later line without a title clears the earlier title. The CID
    // stays optional, so an absent one differs from an empty one.
    out.insert_or_assign(*id, CatalogueEntry{text_member(*v, "title").value_or(""),
                                             text_member(*v, "filename").value_or(""), text_member(*v, "cid")});
  }
  return out;
}

Catalogue read_catalogue(const std::filesystem::path& index_file) {
  auto text = qy::fs::read_file(index_file);
  if (!text) return {};
  return catalogue_of(*text);
}

std::string doc_text(const std::filesystem::path& path) {
  // Non-blocking and regular files only, so a FIFO cannot hold the build.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  // Checks the open descriptor, not the path, so the file tested is the one read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kDocLimit) {
    ::close(fd);
    return "";
  }
  // The extra byte reveals growth: 524288 bytes read are accepted, 524289 mean the file is too
  // big.
  std::string out(kDocLimit + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    // A read may return less than asked, so the loop goes on until 0 marks the end of the file.
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that grew past the limit after the size check is still too big.
  if (got > kDocLimit) return "";
  // Cuts the zero padding first; zero bytes are valid UTF-8, so the check below would let them
  // through as text.
  out.resize(got);
  if (!qy::text::is_valid_utf8(out)) return "";
  return out;
}

Claim claim_of(const surface::Task& task) {
  Claim c;
  c.text = doc_text(task.file);
  c.links = priority::extract(c.text);
  c.repos.insert(task.repos.begin(), task.repos.end());
  // A link to a numbered pull request claims that pull only, not its repository; a commit link
  // does claim its repository.
  for (const auto& g : c.links.github)
    if (!(g.kind == "pull" && g.reference)) c.repos.insert(g.repo);
  const std::string first = task.repos.empty() ? "" : task.repos.front();
  for (const auto& pr : task.prs) c.pulls.insert(first + "#" + std::to_string(pr.number));
  for (auto n : task.pr_numbers_only) c.pulls.insert(first + "#" + std::to_string(n));
  for (const auto& g : c.links.github)
    if (g.kind == "pull" && g.reference) c.pulls.insert(g.repo + "#" + *g.reference);
  return c;
}

std::vector<std::vector<Citation>> cite(const std::vector<Claim>& claims, const ItemTable& items) {
  // Values are positions in `claims`. Pulls and repos are sets, so a task enters a key's list once
  // and a list of length one means a single claimant.
  std::map<std::string, std::vector<std::size_t>> pull_table, repo_table;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    for (const auto& k : claims[i].pulls) pull_table[k].push_back(i);
    for (const auto& r : claims[i].repos) repo_table[r].push_back(i);
  }
  auto only = [](const auto& table, const std::string& key) -> std::optional<std::size_t> {
    auto it = table.find(key);
    if (it == table.end() || it->second.size() != 1) return std::nullopt;
    return it->second.front();
  };
  std::vector<std::vector<Citation>> out(claims.size());
  for (const auto& [id, item] : items) {
    bool added = false;
    for (const auto& g : item.links.github) {
      if (g.kind != "pull" || !g.reference) continue;
      const std::string key = g.repo + "#" + *g.reference;
      // If tasks 0 and 2 both claim "repo#7", neither gets the post. A post citing pulls of two
      // tasks goes to both, and one repeating a link may be listed twice; make_row drops the
      // repeat.
      if (auto t = only(pull_table, key)) {
        out[*t].push_back({id, "cites " + key + ", the doc's own pull request"});
        added = true;
      }
    }
    if (added) continue;
    // The fallback runs only when no pull request matched. Pull and commit links are ignored here,
    // even a pull link without a number.
    for (const auto& g : item.links.github) {
      if (g.kind == "pull" || g.kind == "commit") continue;
      if (auto t = only(repo_table, g.repo)) out[*t].push_back({id, "cites " + g.repo + ", the only doc that names it"});
    }
  }
  return out;
}

}  // namespace quillory::xref
