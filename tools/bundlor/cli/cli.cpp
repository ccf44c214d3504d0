/*
 * Turns a command line into one of six reports on a git pack and into an exit status. main_with
 * checks the arguments, calls run and writes any fault to the error descriptor; run refuses bad
 * arguments before a file is touched, then run_verb picks and opens the pack and hands it to the
 * verb's function. Those functions return nothing on success or a text on a fault, while a failed
 * write of buffered lines travels as PrintFailure up to main_with. Out's destructor does not
 * flush, so main_with flushes before it reports a fault or returns.
 */
#include "tools/bundlor/cli/cli.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "lib/cli/cli.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "tools/bundlor/pack.hpp"

namespace bundlor::cli {

const std::string_view kUsage =
    "bundlor \xe2\x80\x94 a raw git pack reader\n"
    "\n"
    "usage:\n"
    "  bundlor info   [pack]\n"
    "  bundlor walk   [pack] [--limit N]\n"
    "  bundlor list   [pack] [--limit N]\n"
    "  bundlor cat    <oid|@offset> [pack]\n"
    "  bundlor grep   <text> [pack] [--limit N]\n"
    "  bundlor verify [pack]\n"
    "\n"
    "With no pack, the largest pack in ./.git/objects/pack is read.";

namespace {

// A relative path: it is looked up below the current directory only, and parent directories are
// not searched.
constexpr const char* kPackDir = ".git/objects/pack";

// Gives 0 once every byte is out, else the errno of the failed write. One write may take only part
// of the text, so the loop drops what was taken and goes on with the rest; a call interrupted by a
// signal is simply repeated.
int write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

void Out::line(std::string_view s) {
  buf_.append(s);
  buf_.push_back('\n');
  // Lines gather until the buffer holds 65536 bytes, so a long listing costs few system calls. A
  // failed write can therefore surface many lines after the one that caused it.
  if (buf_.size() >= (1u << 16)) flush();
}

void Out::flush() {
  if (buf_.empty()) return;
  const int e = write_all(fd_, buf_);
  // Cleared before the throw, so a later flush does not send the same bytes a second time.
  buf_.clear();
  if (e != 0) throw PrintFailure{e};
}

int Out::raw(std::string_view bytes) {
  // The buffer goes first so that the bytes land after the lines already printed. This flush can
  // still throw PrintFailure; only a failure in writing the bytes themselves comes back as an
  // errno.
  flush();
  return write_all(fd_, bytes);
}

namespace {

struct Args {
  std::string verb;
  // Empty means no limit, which is different from a limit of 0.
  std::optional<std::uint64_t> limit;
  std::vector<std::string> positional;
};

// Needs at least the verb in args. The first loop takes the value of the first --limit, the second
// collects the words that belong to no option. For "walk --limit 5 a.pack" the limit is 5 and
// positional holds just "a.pack". A limit that does not read is left unset here, since refused has
// already turned it down for the known verbs.
Args split(const std::vector<std::string>& args) {
  Args a;
  a.verb = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != "--limit") continue;
    if (i + 1 < rest.size()) {
      if (auto n = qy::text::parse_unsigned<std::uint64_t>(rest[i + 1])) a.limit = *n;
    }
    break;
  }
  for (std::size_t i = 0; i < rest.size();) {
    if (rest[i].starts_with("--")) {
      i += 2;  // the option and whatever follows it
      continue;
    }
    a.positional.push_back(rest[i]);
    ++i;
  }
  return a;
}

// What a known verb cannot take: an option other than its --limit, a limit
// that does not read, a word past its own.
std::optional<std::string> refused(const std::vector<std::string>& args) {
  const std::string& verb = args[0];
  const bool limited = verb == "walk" || verb == "list" || verb == "grep";
  // cat and grep take what to look for and then a pack; the other verbs take a pack alone.
  const std::size_t words = verb == "cat" || verb == "grep" ? 2 : 1;
  std::size_t seen = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) {
      // With "info a.pack b.pack" the second word brings seen to 2, past the single word info
      // takes, and is named in the message.
      if (++seen > words) return verb + ": unexpected argument " + qy::text::debug_quoted(a);
      continue;
    }
    if (a != "--limit" || !limited) return verb + ": unknown option " + qy::text::debug_quoted(a);
    if (i + 1 >= args.size()) return "--limit needs a value";
    // Stepping i here keeps the value from being counted as a word on the next round.
    if (auto n = qy::cli::number_setting("--limit", args[++i]); !n) return n.error();
  }
  return std::nullopt;
}

// Index i counts from 0, so a limit of 3 shows entries 0, 1 and 2, and a limit of 0 shows none.
bool shown(const std::optional<std::uint64_t>& limit, std::uint64_t i) { return !limit || i < *limit; }

// The largest *.pack in the default directory, the first listed on a tie.
std::expected<std::string, std::string> default_pack() {
  DIR* dir = ::opendir(kPackDir);
  if (!dir) return std::unexpected(fmt::format("{}: {}", kPackDir, qy::text::last_os_error()));
  std::optional<std::string> best;
  std::uint64_t best_size = 0;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (!ent) break;
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (std::filesystem::path(name).extension() != ".pack") continue;
    const std::string path = std::string(kPackDir) + "/" + name;
    struct stat st{};
    // A file whose size cannot be read counts as 0 bytes but stays a candidate, so it is still
    // chosen when nothing larger turns up. lstat does not follow links: a symbolic link is weighed
    // by its own size.
    const std::uint64_t size = ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (!best || size > best_size) {
      best = path;
      best_size = size;
    }
  }
  ::closedir(dir);
  if (!best) return std::unexpected(std::string("no .pack under .git/objects/pack"));
  return *best;
}

// Pads the label to ten columns so that the values line up; a longer label would not be cut.
std::string pad(std::string_view label) { return fmt::format("{:<10}", label); }

std::optional<std::string> info(const Pack& pack, Out& out) {
  out.line(pad("pack") + pack.path().string());
  out.line(pad("version") + std::to_string(pack.version()));
  out.line(pad("objects") + std::to_string(pack.count()));
  out.line(pad("bytes") + std::to_string(pack.data().size()));
  if (const auto& ix = pack.index()) {
    out.line(pad("index") + fmt::format("{} (v{}, {} ids)", ix->path().string(), ix->version(), ix->names().size()));
    // trailer_ok() hashes the whole pack, so this line costs far more than the header fields above
    // it.
    out.line(pad("trailer") + (pack.trailer_ok() ? "sha1 ok" : "MISMATCH"));
  } else {
    out.line(pad("index") + "none beside this pack");
  }
  return std::nullopt;
}

std::optional<std::string> walk(const Pack& pack, const Args& a, Out& out) {
  // The whole pack is walked before the first line is printed, so a damaged pack gives the error
  // alone and no partial table.
  auto entries = pack.walk();
  if (!entries) return entries.error().display();
  std::uint64_t deltas = 0;
  for (std::uint64_t i = 0; i < entries->size(); ++i) {
    const Entry& e = (*entries)[i];
    if (is_delta(e.kind)) ++deltas;
    // Skips the printing but not the loop, so the closing totals cover the whole pack whatever the
    // limit.
    if (!shown(a.limit, i)) continue;
    std::optional<Oid> id;
    if (pack.index()) id = pack.index()->oid_at(e.offset);
    out.line(fmt::format("{:>10}  {:<10} {:>9}  {}{}", e.offset, name(e.kind), e.size, id ? id->hex() : "-",
                         is_delta(e.kind) ? "  (delta)" : ""));
  }
  out.line("");
  out.line(fmt::format("{} objects, {} delta, walked to the trailer", entries->size(), deltas));
  return std::nullopt;
}

std::optional<std::string> list(const Pack& pack, const Args& a, Out& out) {
  if (!pack.index()) return "list: no .idx beside this pack";
  const auto& ix = *pack.index();
  // The keys are views of the literals that name() returns, so they stay valid. The map sorts
  // them, which puts blob before commit, tag and tree in the summary.
  std::map<std::string_view, std::uint64_t> counts;
  for (std::uint64_t i = 0; i < ix.names().size(); ++i) {
    // Every object is rebuilt, even past the limit, because the summary counts final kinds: a
    // delta is listed under the kind of the object it yields.
    auto obj = pack.object_at(ix.offsets()[i]);
    // The first object that cannot be rebuilt ends the listing; lines already buffered are still
    // printed before the message.
    if (!obj) return fmt::format("{}: {}", ix.names()[i].hex(), obj.error().display());
    ++counts[name((*obj)->kind)];
    if (shown(a.limit, i))
      out.line(fmt::format("{}  {:<6} {:>9}", ix.names()[i].hex(), name((*obj)->kind), (*obj)->content.size()));
  }
  out.line("");
  for (const auto& [kind, n] : counts) out.line(fmt::format("{:>7}  {}", n, kind));
  return std::nullopt;
}

// Takes either "@" with a decimal offset, which works without an index, or a full object id, which
// the index turns into an offset. "@12" reads the entry right behind the 12-byte pack header.
std::optional<std::string> cat(const Pack& pack, const std::string& needle, Out& out) {
  std::uint64_t offset = 0;
  std::optional<Oid> wanted;
  if (needle.starts_with("@")) {
    auto n = qy::text::parse_unsigned<std::uint64_t>(std::string_view(needle).substr(1));
    if (!n) return "offset: " + n.error();
    offset = *n;
  } else {
    wanted = Oid::from_hex(needle);
    if (!wanted) return needle + ": not an object id";
    if (!pack.index()) return "cat: no .idx beside this pack";
    auto at = pack.index()->offset_of(*wanted);
    if (!at) return wanted->hex() + ": not in this pack";
    offset = *at;
  }
  auto obj = pack.object_at(offset);
  if (!obj) return obj.error().display();
  // Only an id can be checked against the content. This happens before anything is printed, so a
  // wrong object never reaches the output.
  if (wanted) {
    const Oid got = Pack::oid_of((*obj)->kind, (*obj)->content);
    if (got != *wanted) return fmt::format("{}: object at {} hashes to {}", wanted->hex(), offset, got.hex());
  }
  out.line(fmt::format("{} {} bytes", name((*obj)->kind), (*obj)->content.size()));
  out.flush();
  // The content goes out unchanged, with no newline added. A failed write here becomes an ordinary
  // fault of the verb, not a PrintFailure.
  if (const int e = out.raw((*obj)->content); e != 0) return qy::text::os_error_text(e);
  return std::nullopt;
}

std::optional<std::string> grep(const Pack& pack, const Args& a, const std::string& needle, Out& out) {
  if (!pack.index()) return "grep: no .idx beside this pack";
  const auto& ix = *pack.index();
  std::uint64_t matches = 0;
  // An empty text would be found in every object; it is reported as 0 matches without reading any.
  if (!needle.empty()) {
    for (const Oid& id : ix.names()) {
      auto at = ix.offset_of(id);
      if (!at) continue;
      auto obj = pack.object_at(*at);
      if (!obj) continue;  // unresolvable objects are skipped silently
      if ((*obj)->content.find(needle) == std::string::npos) continue;
      ++matches;
      out.line(fmt::format("{}  {}  {} bytes", id.hex(), name((*obj)->kind), (*obj)->content.size()));
      // The search itself stops at the limit, so with --limit 2 the closing line says 2 even if
      // more objects would match. walk and list keep counting instead.
      if (a.limit && matches >= *a.limit) break;
    }
  }
  out.line("");
  out.line(fmt::format("{} objects contain {}", matches, qy::text::debug_quoted_printable(needle)));
  return std::nullopt;
}

std::optional<std::string> verify(const Pack& pack, Out& out) {
  if (!pack.index()) return "verify: no .idx beside this pack";
  const Report r = pack.verify();
  out.line(pad("trailer") + (r.trailer ? "sha1 ok" : "MISMATCH"));
  out.line(pad("hashed") + fmt::format("{} of {} objects", r.hashed, pack.index()->names().size()));
  out.line(pad("content") + fmt::format("{} bytes", r.bytes));
  for (const auto& [want, got] : r.mismatches) out.line(pad("BAD ID") + want.hex() + " != " + got.hex());
  for (const auto& [id, text] : r.failures) out.line(pad("FAILED") + id.hex() + ": " + text);
  // hashed is also 0 when the index lists no objects, so a pack in which nothing was checked does
  // not pass. The lines above are still printed before this fault.
  if (!r.trailer || !r.mismatches.empty() || !r.failures.empty() || r.hashed == 0)
    return "verify: the pack does not check out";
  out.line(pad("ok") + "every object hashes to its id");
  return std::nullopt;
}

}  // namespace

namespace {

std::optional<std::string> run_verb(const std::vector<std::string>& args, Out& out);

}  // namespace

std::optional<Fault> run(const std::vector<std::string>& args, Out& out) {
  if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") {
    out.line(kUsage);
    return std::nullopt;
  }
  static constexpr std::string_view verbs[] = {"info", "walk", "list", "cat", "grep", "verify"};
  bool known = false;
  for (std::string_view v : verbs) known = known || args[0] == v;
  // Bad arguments to a known verb are refused before any pack is looked for, so they give status 2
  // even where no pack exists.
  if (known)
    if (auto why = refused(args)) return Fault{std::move(*why), 2};
  if (known && (args[0] == "cat" || args[0] == "grep") && split(args).positional.empty())
    return Fault{args[0] + ": needs an object or text", 2};
  auto fault = run_verb(args, out);
  if (!fault) return std::nullopt;
  // The verb is looked at once the pack opened, so a pack fault comes first.
  const bool unknown_verb = !known && fault->starts_with("unknown verb ");
  return Fault{std::move(*fault), unknown_verb ? 2 : 1};
}

namespace {

std::optional<std::string> run_verb(const std::vector<std::string>& args, Out& out) {
  const Args a = split(args);
  const bool needs_needle = a.verb == "cat" || a.verb == "grep";
  std::optional<std::string> needle;
  std::optional<std::string> pack_arg;
  if (needs_needle) {
    if (a.positional.empty()) return a.verb + ": needs an object or text";
    // Set for cat and grep only, which is why the dispatch below may dereference needle for just
    // those two.
    needle = a.positional[0];
    if (a.positional.size() > 1) pack_arg = a.positional[1];
  } else if (!a.positional.empty()) {
    pack_arg = a.positional[0];
  }
  std::string path;
  if (pack_arg) {
    path = *pack_arg;
  } else {
    auto found = default_pack();
    if (!found) return found.error();
    path = *found;
  }
  auto pack = Pack::open(path);
  if (!pack) return fmt::format("{}: {}", path, pack.error().display());

  if (a.verb == "info") return info(*pack, out);
  if (a.verb == "walk") return walk(*pack, a, out);
  if (a.verb == "list") return list(*pack, a, out);
  if (a.verb == "cat") return cat(*pack, *needle, out);
  if (a.verb == "grep") return grep(*pack, a, *needle, out);
  if (a.verb == "verify") return verify(*pack, out);
  return fmt::format("unknown verb {}\n\n{}", a.verb, kUsage);
}

}  // namespace

int main_with(const std::vector<std::string>& args, int out_fd, int err_fd) {
  for (const std::string& arg : args) {
    if (!qy::text::is_valid_utf8(arg)) {
      write_all(err_fd, fmt::format("bundlor: argument {} is not valid UTF-8\n", qy::text::debug_quoted_bytes(arg)));
      return 2;
    }
  }
  Out out(out_fd);
  try {
    auto fault = run(args, out);
    // Runs for a fault as well, so the lines printed so far come before the message. It stays
    // inside the try because it can throw; in that case the print failure is reported and the
    // verb's fault is not.
    out.flush();
    if (fault) {
      write_all(err_fd, "bundlor: " + fault->text + "\n");
      return fault->status;
    }
    return 0;
  } catch (const PrintFailure& f) {
    write_all(err_fd, "failed printing to stdout: " + qy::text::os_error_text(f.err) + "\n");
    return 1;
  }
}

}  // namespace bundlor::cli
