#include "server/model/rename.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/index.hpp"
#include "server/model/lines.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/slug.hpp"

namespace quillory::rename {
namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  model::for_each_line(text, [&](std::string_view line, std::size_t, bool) {
    out.push_back(line);
    return true;
  });
  return out;
}

bool blank(std::string_view s) { return qy::text::trim(s).empty(); }

std::string cut_chars(std::string_view s, std::size_t n) { return std::string(qy::text::cut_chars(s, n)); }

struct Source {
  std::string archive;
  std::uint64_t files = 0;
};

std::optional<Source> source_of(const std::vector<std::string_view>& lines, const model::PasteIndex& rec) {
  for (auto line : lines) {
    if (!line.starts_with("Source archive: ")) continue;
    auto rest = qy::text::trim(line.substr(16));
    if (rest.empty()) continue;
    Source s{std::string(rest), 0};
    bool listed = false;
    for (auto l : lines) {
      if (!l.starts_with("Selected files:")) continue;
      listed = true;
      std::string_view r = l.substr(15);
      while (true) {
        auto c = r.find(',');
        if (!blank(r.substr(0, c))) ++s.files;
        if (c == std::string_view::npos) break;
        r.remove_prefix(c + 1);
      }
      break;
    }
    if (!listed)
      for (auto l : lines)
        if (qy::text::trim_start(l).starts_with("\u2500\u2500\u2500\u2500\u2500")) ++s.files;
    return s;
  }
  if (!rec.description) return std::nullopt;
  auto d = qy::text::trim(*rec.description);
  if (!d.starts_with("Concatenated ")) return std::nullopt;
  auto at = d.find(" files from ");
  if (at == std::string_view::npos) return std::nullopt;
  auto n = qy::text::parse_unsigned<std::uint64_t>(d.substr(13, at - 13));
  if (!n) return std::nullopt;
  return Source{std::string(qy::text::trim(d.substr(at + 12))), *n};
}

std::string rewrite(const std::vector<std::string_view>& lines, const std::string& stem, const std::string& desc) {
  std::size_t end = 0;
  while (end < lines.size() && !blank(lines[end])) ++end;
  std::vector<std::string> head;
  bool title = false, description = false;
  for (std::size_t i = 0; i < end; ++i) {
    if (lines[i].starts_with("Title:")) {
      head.push_back("Title: " + stem);
      title = true;
    } else if (lines[i].starts_with("Description:")) {
      head.push_back("Description: " + desc);
      description = true;
    } else {
      head.emplace_back(lines[i]);
    }
  }
  if (!title) head.insert(head.begin(), "Title: " + stem);
  if (!description) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < head.size(); ++i)
      if (head[i].starts_with("Title:")) {
        at = i + 1;
        break;
      }
    head.insert(head.begin() + static_cast<std::ptrdiff_t>(at), "Description: " + desc);
  }
  std::string out;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (i) out += '\n';
    out += head[i];
  }
  for (std::size_t i = end; i < lines.size(); ++i) {
    out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// planned: the new paths earlier candidates of this run chose, each with
// the file it comes from; another paste's choice counts as taken.
std::string chosen_path(const std::string& spool, const std::string& name, const std::string& current,
                        const std::map<std::string, std::string>& planned) {
  auto taken = [&](const std::string& p) {
    std::error_code ec;
    if (fs::path(p) == fs::path(current)) return false;
    if (auto it = planned.find(p); it != planned.end()) return it->second != current;
    return fs::exists(fs::symlink_status(p, ec));
  };
  std::string p = spool + "/" + name;
  if (!taken(p)) return p;
  auto dot = name.rfind('.');
  std::string base = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "txt" : name.substr(dot + 1);
  for (std::uint64_t n = 2;; ++n) {
    p = spool + "/" + base + "_" + std::to_string(n) + "." + ext;
    if (!taken(p)) return p;
  }
}

// ---- the plan of an applying run --------------------------------------------
//
// An applying run writes its moves (old name, new name) to the plan file
// before it writes any new paste file, and removes the plan once the old
// files are gone. A run killed in between leaves the plan; the next run (and
// the server's start-up) finish it when the index already names the new
// files, or undo it (the new files go) when the index still names the old
// ones. The lock file keeps a recovery away from a run in progress.

constexpr std::string_view kPlanName = ".rename-plan.json";
constexpr std::string_view kLockName = ".rename.lock";

struct RenameLock {
  int fd = -1;
  RenameLock() = default;
  RenameLock(const RenameLock&) = delete;
  RenameLock& operator=(const RenameLock&) = delete;
  ~RenameLock() {
    if (fd >= 0) ::close(fd);  // closing releases the flock
  }
};

// wait: block until held; otherwise give up when another run holds it.
bool take_rename_lock(const std::string& spool, bool wait, RenameLock& lock) {
  const std::string path = spool + "/" + std::string(kLockName);
  lock.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (lock.fd < 0) return false;
  while (::flock(lock.fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    return false;
  }
  return true;
}

using Moves = std::vector<std::pair<std::string, std::string>>;  // file names in the spool

std::string write_plan_text(const Moves& moves) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& [from, to] : moves) j.push_back({from, to});
  return j.dump() + "\n";
}

std::optional<Moves> read_plan(const std::string& spool) {
  auto text = qy::fs::read_file(spool + "/" + std::string(kPlanName), 64u << 20);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  Moves moves;
  if (!j.is_array()) return moves;
  for (const auto& m : j) {
    if (!m.is_array() || m.size() != 2 || !m[0].is_string() || !m[1].is_string()) continue;
    std::string from = m[0], to = m[1];
    // Names from the file are used only when they name a file directly in
    // the spool.
    if (model::direct_spool_name(from) && model::direct_spool_name(to)) moves.emplace_back(from, to);
  }
  return moves;
}

// Temporaries of the atomic writers for these names: ".{name}.tmp.*".
std::size_t remove_temporaries_of(const std::string& spool, const std::set<std::string>& names) {
  auto entries = qy::fs::list_dir(spool);
  if (!entries) return 0;
  std::size_t removed = 0;
  for (const auto& e : *entries) {
    if (e.type != qy::fs::EntryType::file || !e.name.starts_with('.')) continue;
    auto at = e.name.find(".tmp.");
    if (at == std::string::npos || !names.contains(e.name.substr(1, at - 1))) continue;
    if (::unlink((spool + "/" + e.name).c_str()) == 0) ++removed;
  }
  return removed;
}

// Finishes or undoes a left plan; the lock is held by the caller.
RecoveryReport recover_with_lock(const std::string& spool) {
  RecoveryReport out;
  auto moves = read_plan(spool);
  if (!moves) {
    out.temporaries_removed = remove_temporaries_of(spool, {std::string(kPlanName)});
    return out;
  }
  out.found = true;
  std::set<std::string> indexed;
  for (const auto& r : handlers::read_index_entries(spool)) {
    indexed.insert(r.filename);
    if (auto slash = r.uucp_path.rfind('/'); slash != std::string::npos) indexed.insert(r.uucp_path.substr(slash + 1));
  }
  std::set<std::string> names{"index.jsonl", std::string(kPlanName)};
  for (const auto& [from, to] : *moves) {
    names.insert(from);
    names.insert(to);
    // The index names the new file: the rewrite happened, the old file goes.
    // Otherwise the new file was never indexed: it goes.
    const bool done = indexed.contains(to) && !indexed.contains(from);
    const std::string& drop = done ? from : to;
    if (indexed.contains(drop)) continue;
    // Undo only beside the old file: never the last copy of a text.
    if (!done && ::access((spool + "/" + from).c_str(), F_OK) != 0) continue;
    if (::unlink((spool + "/" + drop).c_str()) == 0) ++(done ? out.finished : out.undone);
  }
  out.temporaries_removed = remove_temporaries_of(spool, names);
  ::unlink((spool + "/" + std::string(kPlanName)).c_str());
  return out;
}

std::string fmt_files(std::uint64_t files, const std::string& stem, std::uint64_t size) {
  return std::to_string(files) + " selected files from " + stem + " (" + std::to_string(size) + " bytes)";
}

struct Kept {
  std::string old_id;
  std::string old_path;
  std::string path;  // where the new text goes: old_path unless the paste moves
  model::PasteIndex updated;
  std::string text;
};

}  // namespace

bool is_allm_candidate(const model::PasteIndex& r) {
  std::string title = qy::text::to_lower(qy::text::trim(r.title));
  std::string file = qy::text::to_lower(r.filename);
  if (title.find("allm.txt") != std::string::npos || file.find("_allm_") != std::string::npos ||
      file.find("allm_txt") != std::string::npos)
    return true;
  // The archive generator names its pastes "<stamp>_all_<slug>_<token>.txt"
  // and gives them the keyword "allm"; both together mark one.
  return file.find("_all_") != std::string::npos &&
         std::find(r.keywords.begin(), r.keywords.end(), "allm") != r.keywords.end();
}

std::string archive_stem(std::string_view source) {
  std::string_view s = source;
  if (auto slash = s.rfind('/'); slash != std::string_view::npos && slash + 1 < s.size()) s = s.substr(slash + 1);
  std::string stem(s);
  for (std::string_view end : {".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tbz", ".tar.xz", ".txz", ".tar", ".zip",
                               ".gz", ".bz2", ".xz"})
    while (stem.ends_with(end)) stem.resize(stem.size() - end.size());
  while (stem.ends_with('.')) stem.pop_back();
  return stem;
}

RecoveryReport recover_interrupted_rename(const std::string& spool) {
  RenameLock lock;
  if (!take_rename_lock(spool, false, lock)) return {};
  return recover_with_lock(spool);
}

std::expected<RenameReport, std::string> rename_allm_pastes(const RenameOptions& o,
                                                            const std::function<void(std::string_view)>& warn) {
  // An applying run holds the rename lock throughout, and first finishes or
  // undoes what a killed run left, so its names are chosen against a spool
  // without unindexed copies.
  RenameLock lock;
  if (o.apply) {
    if (!take_rename_lock(o.spool, true, lock))
      return std::unexpected("failed to lock " + o.spool + "/" + std::string(kLockName) + ": " +
                             qy::text::last_os_error());
    auto recovered = recover_with_lock(o.spool);
    if (recovered.found && warn)
      warn("warning: an interrupted rename was " +
           std::string(recovered.undone ? "undone" : "finished") + " (" + std::to_string(recovered.finished) +
           " old files removed, " + std::to_string(recovered.undone) + " unindexed copies removed)\n");
  }
  const std::string index = handlers::index_path(o.spool);
  auto text = qy::fs::read_file(index);
  if (!text) return std::unexpected("failed to read " + index + ": " + text.error());
  if (!qy::text::is_valid_utf8(*text)) return std::unexpected("failed to read " + index + ": stream did not contain valid UTF-8");

  std::vector<model::PasteIndex> candidates;
  for (auto line : text_lines(*text)) {
    if (blank(line)) continue;
    if (auto rec = model::read_paste_index(line); rec && is_allm_candidate(*rec)) candidates.push_back(std::move(*rec));
  }
  RenameReport report;
  report.total = candidates.size();

  std::vector<Kept> kept;
  std::map<std::string, std::string> planned;
  for (const auto& rec : candidates) {
    if (o.limit && report.items.size() >= *o.limit) {
      ++report.skipped;
      continue;
    }
    // A path from the catalogue is used only when it names a file directly
    // in this spool; a planted "../" or absolute path is refused.
    std::string path;
    if (!rec.uucp_path.empty()) {
      auto inside = model::path_inside_spool(o.spool, rec.uucp_path);
      if (!inside) {
        ++report.skipped;
        report.errors.push_back({rec.id, rec.filename, "paste path " + rec.uucp_path + " is outside the spool"});
        continue;
      }
      path = *inside;
    } else if (model::direct_spool_name(rec.id + ".txt")) {
      path = o.spool + "/" + rec.id + ".txt";
    } else {
      ++report.skipped;
      report.errors.push_back({rec.id, rec.filename, "paste id " + rec.id + " names no spool file"});
      continue;
    }
    auto body = qy::fs::read_file(path);
    if (body && !qy::text::is_valid_utf8(*body)) body = std::unexpected(std::string("stream did not contain valid UTF-8"));
    if (!body) {
      ++report.skipped;
      report.errors.push_back({rec.id, rec.filename, "failed to read " + path + ": " + body.error()});
      continue;
    }
    auto lines = text_lines(*body);
    auto source = source_of(lines, rec);
    if (!source) {
      ++report.skipped;
      continue;
    }
    std::string stem = archive_stem(source->archive);
    std::string desc = source->files
                           ? fmt_files(source->files, stem, rec.size)
                           : "Archive aggregate from " + stem + " (" + std::to_string(rec.size) + " bytes)";
    std::string new_text = rewrite(lines, stem, desc);
    auto digest = qy::crypto::sha256(qy::crypto::ByteView(new_text));
    model::PasteIndex up = rec.copy();
    up.title = stem;
    up.description = desc;
    up.cid = ipfs::cid_from_digest(ipfs::ByteSpan(digest.data(), digest.size()));
    up.witness = qy::crypto::hex_encode(digest);
    std::string new_path = path;
    if (o.rename_files) {
      std::string slug = blank(stem) ? "archive" : cut_chars(tagging::slugify(stem), 96);
      std::string name = cut_chars(rec.filename, 15) + "_" + slug + "_" + std::to_string(source->files) + "_files.txt";
      name = ipfs::stamp_cid_token(name, up.cid);
      new_path = chosen_path(o.spool, name, path, planned);
      planned.emplace(new_path, path);
      if (new_path != path) {
        std::string file = fs::path(new_path).filename().string();
        up.filename = file;
        up.id = file.substr(0, file.rfind('.'));
        up.uucp_path = new_path;
      }
    }
    RenameItem item{up.id,          rec.id,         up.filename,    rec.filename,  stem,
                    rec.title,      desc,           rec.description, source->archive, source->files,
                    up.cid,         rec.cid,        o.apply};
    report.items.push_back(std::move(item));
    ++report.renamed;
    kept.push_back({rec.id, path, new_path, std::move(up), std::move(new_text)});
  }
  if (!o.apply) return report;

  // No replay of this process's creation journal may undo what follows.
  handlers::journal::Pause pause(o.spool);
  // The plan first, durably: a run killed from here on is finished or
  // undone by the next one.
  Moves moves;
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& k : kept)
    if (k.path != k.old_path && listed.emplace(k.old_path, k.path).second)
      moves.emplace_back(fs::path(k.old_path).filename().string(), fs::path(k.path).filename().string());
  const std::string plan_path = o.spool + "/" + std::string(kPlanName);
  if (!moves.empty()) {
    qy::fs::AtomicOptions po;
    po.mode = 0600;
    if (auto w = qy::fs::write_atomic(plan_path, write_plan_text(moves), po); !w)
      return std::unexpected("failed to write " + plan_path + ": " + w.error());
  }

  // New texts next: a moved paste gets a fresh file, one that stays is
  // replaced whole; nothing is half-written if the run stops here.
  std::set<std::string> written;
  for (const auto& k : kept) {
    const std::string& target = k.path;
    qy::fs::Result<void> w;
    // A paste listed twice moves once; its later line's text replaces the first.
    const bool fresh = written.insert(target).second;
    if (target != k.old_path && fresh) {
      auto c = qy::fs::create_exclusive_whole(target, k.text, 0644);
      if (!c) w = std::unexpected(c.error());
      else if (*c == qy::fs::CreateOutcome::already_exists) w = std::unexpected(std::string("File exists (os error 17)"));
    } else {
      qy::fs::AtomicOptions ao;
      ao.mode = 0644;
      w = qy::fs::write_atomic(target, k.text, ao);
    }
    if (!w) return std::unexpected("failed to write " + target + ": " + w.error());
  }

  std::map<std::string, const model::PasteIndex*> by_old;
  for (const auto& k : kept) by_old[k.old_id] = &k.updated;  // the last pair of an id counts
  std::uint64_t malformed = 0;
  {
    handlers::IndexWriteLock lock(o.spool);
    // Read again under the lock: whatever the server appended since the
    // plan stays in the rewritten catalogue.
    auto now = qy::fs::read_file(index);
    if (!now) return std::unexpected("failed to read " + index + ": " + now.error());
    std::string out;
    for (auto line : text_lines(*now)) {
      if (blank(line)) continue;
      auto rec = model::read_paste_index(line);
      if (!rec) ++malformed;
      auto it = rec ? by_old.find(rec->id) : by_old.end();
      if (it != by_old.end()) model::write_paste_index(*it->second, out);
      else out.append(line);
      out += '\n';
    }
    if (out.empty()) out = "\n";  // one line feed ends the catalogue, even an empty one
    qy::fs::AtomicOptions ao;
    ao.mode = 0666;
    if (auto w = qy::fs::write_atomic(index, out, ao); !w) return std::unexpected("failed to write " + index + ": " + w.error());
  }
  for (const auto& k : kept) {
    if (k.path != k.old_path) {
      std::error_code ec;
      fs::remove(k.old_path, ec);
      if (ec && warn) warn("warning: could not remove " + k.old_path + ": " + ec.message() + "\n");
    }
  }
  ::unlink(plan_path.c_str());
  if (malformed && warn) warn("warning: preserved " + std::to_string(malformed) + " malformed index lines unchanged\n");
  return report;
}

std::string report_json(const RenameReport& r) {
  nlohmann::ordered_json j;
  j["total"] = r.total;
  j["renamed"] = r.renamed;
  j["skipped"] = r.skipped;
  j["errors"] = nlohmann::ordered_json::array();
  for (const auto& e : r.errors) j["errors"].push_back({{"id", e.id}, {"filename", e.filename}, {"error", e.error}});
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& i : r.items) {
    nlohmann::ordered_json o;
    o["id"] = i.id;
    o["old_id"] = i.old_id;
    o["filename"] = i.filename;
    o["old_filename"] = i.old_filename;
    o["title"] = i.title;
    o["old_title"] = i.old_title;
    o["description"] = i.description;
    o["old_description"] = i.old_description ? nlohmann::ordered_json(*i.old_description) : nlohmann::ordered_json();
    o["source_archive"] = i.source_archive;
    o["selected_files"] = i.selected_files;
    o["cid"] = i.cid;
    o["old_cid"] = i.old_cid;
    o["applied"] = i.applied;
    j["items"].push_back(std::move(o));
  }
  return j.dump(2);
}

}  // namespace quillory::rename
