/*
 * Holds the command line's grammar as one table and turns the argument words into a typed record,
 * or into an exit with a text and a status. The words are walked once: subcommand names extend a
 * path through the table, options and positionals are checked against their kind and stored as
 * strings under their field name. Only when the path is complete and the required values are there
 * does the last step convert the strings into the record of that command. Help and usage texts are
 * made from the same table, so a change there reaches parsing and help together, but the
 * conversion must be kept in step by hand.
 */
#include "server/cli/grammar.hpp"

#include <map>
#include <string_view>

#include <fmt/core.h>

#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"

namespace quillory {
namespace {

// Decides whether an option takes a value and how that value is checked and stored. A flag takes
// none, a list keeps every value, the others keep the last. count must fit std::size_t and
// long_count std::uint64_t.
enum class Kind { text, count, long_count, flag, list, unit, mode };

// One option or positional. The field is the key its values are stored under, and build() asks for
// it by the same spelling; a mismatch would compile and read as "not given".
struct Arg {
  std::string_view field;
  std::string_view long_name;  // empty for a positional
  // 0 when there is no short form.
  char short_name = 0;
  std::string_view value_name;
  Kind kind = Kind::text;
  std::string_view help;
  // Looked at for Kind::list alone: one value is then cut at each ":".
  bool split_colons = false;
};

struct Command {
  std::string_view name;
  std::string_view about;
  std::vector<Arg> args;
  // A vector may be declared here although Command is not yet complete; it makes the table a tree.
  std::vector<Command> subs;
};

constexpr std::string_view kSpoolHelp = "Spool directory (defaults to $UUCP_SPOOL)";

// One table: every subcommand, in the order help lists them.
const Command& grammar() {
  // Built on the first call and kept until the program ends, so the Command pointers and the field
  // names used as map keys stay valid throughout parsing.
  static const Command top{
      "quillory",
      "Jolv Pastebin server and splitter testing CLI",
      {},
      {
          {"split",
           "Split a file or standard input into chunks with the server's splitter",
           {{"profile", "profile", 'p', "PROFILE", Kind::text, ""},
            {"chunk_size", "chunk-size", 'c', "CHUNK_SIZE", Kind::count, ""},
            {"overlap", "overlap", 'o', "OVERLAP", Kind::count, ""},
            {"unit", "unit", 0, "UNIT", Kind::unit, ""},
            {"split_mode", "split-mode", 0, "SPLIT_MODE", Kind::mode, ""},
            {"input", "input", 'i', "INPUT", Kind::text, ""},
            {"json", "json", 0, "", Kind::flag, ""}},
           {}},
          {"split-url",
           "Have the paste server of a paste address split that paste",
           {{"url", "", 0, "URL", Kind::text, ""},
            {"profile", "profile", 'p', "PROFILE", Kind::text, ""},
            {"json", "json", 0, "", Kind::flag, ""}},
           {}},
          {"profiles", "List the built-in split profiles", {}, {}},
          {"test-share-menu", "Check that the share menu holds every action and label", {}, {}},
          {"rename-allm-pastes",
           "Rename the archive aggregate pastes of a spool (plans only, unless --apply)",
           {{"uucp_dir", "uucp-dir", 0, "UUCP_DIR", Kind::text, ""},
            {"apply", "apply", 0, "", Kind::flag, ""},
            {"rename_files", "rename-files", 0, "", Kind::flag, ""},
            {"limit", "limit", 0, "LIMIT", Kind::count, ""},
            {"json", "json", 0, "", Kind::flag, ""}},
           {}},
          {"archive",
           "List what an archive file holds, writing nothing",
           {{"input", "", 0, "INPUT", Kind::text, "Path to the archive file (zip, tar.gz, etc.)"},
            {"wendrik", "wendrik", 'a', "WENDRIK", Kind::text, "Path to wendrik project for interpretation"},
            {"category", "category", 'c', "CATEGORY", Kind::text,
             "Filter by category (lean, web, docs, graphics, source, config, data, binary, other)"},
            // -m stays on the first argument defined with it.
            {"markdown_only", "markdown-only", 'm', "", Kind::flag, "Only include markdown/lean files"},
            {"max_file_size", "max-file-size", 0, "MAX_FILE_SIZE", Kind::long_count,
             "Maximum file size in bytes (default: 10MB)"},
            {"format", "format", 'f', "FORMAT", Kind::text, "Output format: json, text, or summary"},
            {"patterns", "patterns", 'p', "", Kind::flag, "Show pattern analysis (ngrams, prefixes, suffixes)"},
            {"list_only", "list-only", 'l', "", Kind::flag, "List entries without extracting content"}},
           {}},
          {"import-refs",
           "Copy the IPFS references of another spool catalogue into this spool",
           {{"source", "", 0, "SOURCE", Kind::text, "Source `index.jsonl` to read references from"},
            {"spool", "spool", 0, "SPOOL", Kind::text, "Spool directory to write into (defaults to $UUCP_SPOOL)"},
            {"limit", "limit", 0, "LIMIT", Kind::count, "Maximum number of rows to add"},
            {"dry_run", "dry-run", 0, "", Kind::flag, "Report what would be added without writing anything"},
            {"json", "json", 0, "", Kind::flag, ""}},
           {}},
          {"cids",
           "Index a spool's pastes by CID, fetch CIDs into pastes, and resolve the CIDs a paste references",
           {},
           {
               {"index",
                "Write index.jsonl rows for every paste in the spool (header CIDs)",
                {{"spool", "spool", 0, "SPOOL", Kind::text, kSpoolHelp},
                 {"dry_run", "dry-run", 0, "", Kind::flag, ""},
                 {"json", "json", 0, "", Kind::flag, ""}},
                {}},
               {"fetch",
                "Fetch CIDs with the in-process IPFS node and store each one as a paste",
                {{"spool", "spool", 0, "SPOOL", Kind::text, ""},
                 {"limit", "limit", 0, "LIMIT", Kind::count, "Maximum number of new pastes to create"},
                 {"cids", "cid", 0, "CIDS", Kind::list,
                  "Fetch these CIDs instead of scanning paste bodies for references"},
                 {"from", "from", 0, "FROM", Kind::text, "Fetch the CIDs this paste (or collection) references"},
                 {"offline", "offline", 0, "", Kind::flag,
                  "Use only blocks already in the local store; never contact a gateway"},
                 {"dry_run", "dry-run", 0, "", Kind::flag, ""},
                 {"json", "json", 0, "", Kind::flag, ""}},
                {}},
               {"resolve",
                "Resolve a paste id or CID to the pastes it references",
                {{"target", "", 0, "TARGET", Kind::text, "Paste id or CID to resolve"},
                 {"spool", "spool", 0, "SPOOL", Kind::text, ""},
                 {"json", "json", 0, "", Kind::flag, ""}},
                {}},
               {"collect",
                "Store one paste whose body lists many CIDs",
                {{"spool", "spool", 0, "SPOOL", Kind::text, ""},
                 {"cids", "cid", 0, "CIDS", Kind::list,
                  "CIDs to put in the collection (repeatable, comma-separated accepted)"},
                 {"from", "from", 0, "FROM", Kind::text, "Take the CIDs this paste references instead"},
                 {"limit", "limit", 0, "LIMIT", Kind::count, "Otherwise take up to this many CIDs from the catalogue"},
                 {"title", "title", 0, "TITLE", Kind::text, ""},
                 {"description", "description", 0, "DESCRIPTION", Kind::text, ""},
                 {"dry_run", "dry-run", 0, "", Kind::flag, ""},
                 {"json", "json", 0, "", Kind::flag, ""}},
                {}},
               {"scan",
                "Scan every paste body for CIDs and resolve them all in one pass",
                {{"spool", "spool", 0, "SPOOL", Kind::text, ""},
                 {"limit", "limit", 0, "LIMIT", Kind::count, "Only scan the newest N pastes"},
                 {"out", "out", 0, "OUT", Kind::text,
                  "Write one JSON line per paste (paste id + resolved refs) here. Defaults to "
                  "<spool>/cid-scan.jsonl, which the /cids page reads"},
                 {"json", "json", 0, "", Kind::flag, ""}},
                {}},
           }},
          {"seed-web-tiles",
           "Store every web surface in the nginx tree as a paste, so a tile can be read, approved and launched "
           "like any other paste",
           {{"spool", "spool", 0, "SPOOL", Kind::text, kSpoolHelp},
            {"dirs", "dirs", 0, "DIRS", Kind::list, "Read these nginx trees instead of the live ones", true},
            {"dry_run", "dry-run", 0, "", Kind::flag, "Report the documents without storing anything"},
            {"json", "json", 0, "", Kind::flag, ""}},
           {}},
      }};
  return top;
}

// Joins the names from the program down, such as "quillory cids fetch".
std::string path_name(const std::vector<const Command*>& path) {
  std::string s;
  for (const auto* c : path) {
    if (!s.empty()) s += ' ';
    s += c->name;
  }
  return s;
}

// Made from the last command of the path, which must not be empty. For "archive" it gives "Usage:
// quillory archive [OPTIONS] <INPUT>".
std::string usage_line(const std::vector<const Command*>& path) {
  const Command& c = *path.back();
  std::string u = "Usage: " + path_name(path);
  bool options = false;
  for (const auto& a : c.args)
    if (!a.long_name.empty()) options = true;
  if (options) u += " [OPTIONS]";
  for (const auto& a : c.args)
    if (a.long_name.empty()) u += fmt::format(" <{}>", a.value_name);
  // Square brackets at the top, where a command may be left out; angle brackets below it, since
  // "cids" alone is refused.
  if (!c.subs.empty()) u += path.size() == 1 ? " [COMMAND]" : " <COMMAND>";
  return u;
}

// One help row; a row without help text ends at its name.
std::string help_row(std::string_view left, std::string_view help, std::size_t width) {
  if (help.empty()) return fmt::format("  {}\n", left);
  return fmt::format("  {:<{}}{}\n", left, width, help);
}

// Describes the last command of the path; the earlier ones only add their names to the usage line.
std::string help_text(const std::vector<const Command*>& path) {
  const Command& c = *path.back();
  std::string h;
  if (!c.about.empty()) h += std::string(c.about) + "\n\n";
  h += usage_line(path) + "\n";
  // The program itself: no command at all is the server.
  if (path.size() == 1)
    h += "\nWithout a command it serves: the paste server on BIND_ADDR (127.0.0.1:8090 unless set), with its\n"
         "settings read from the environment (README.md, \"Settings\"; docs/command-line.md).\n";
  if (!c.subs.empty()) {
    h += "\nCommands:\n";
    for (const auto& s : c.subs) h += help_row(s.name, s.about, 20);
    // "help" is no entry of the table: command_line() handles the word itself, so its row is added
    // by hand.
    h += help_row("help", "Print this message or the help of the given subcommand(s)", 20);
  }
  bool pos = false;
  for (const auto& a : c.args)
    if (a.long_name.empty()) pos = true;
  if (pos) {
    h += "\nArguments:\n";
    for (const auto& a : c.args)
      if (a.long_name.empty()) h += help_row(fmt::format("<{}>", a.value_name), a.help, 28);
  }
  h += "\nOptions:\n";
  for (const auto& a : c.args) {
    if (a.long_name.empty()) continue;
    // Four spaces stand in for a missing short form, the width of "-p, ", so the long names line
    // up.
    std::string left = a.short_name ? fmt::format("-{}, ", a.short_name) : std::string("    ");
    left += fmt::format("--{}", a.long_name);
    if (a.kind != Kind::flag) left += fmt::format(" <{}>", a.value_name);
    h += help_row(left, a.help, 28);
  }
  h += help_row("-h, --help", "Print help", 28);
  return h;
}

// Status 2 marks a wrong command line, as opposed to 0 for help that was asked for. The path
// decides whose usage line is shown, so pass it as far as it has been read.
Cli::Exit usage_error(const std::vector<const Command*>& path, const std::string& what) {
  return {2, fmt::format("Error: {}\n\n{}\n\nFor more information, try '--help'.\n", what, usage_line(path))};
}

// Turns away the empty string, signs and blanks, so "+5" and " 5" are no counts. The range is left
// to the conversion.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Checks a value against its kind; the typed records convert it again.
std::optional<std::string> kind_error(const Arg& a, std::string_view v) {
  // Names the argument as the usage line does: "<INPUT>" for a positional, "--limit <LIMIT>" for
  // an option, even if its short form was typed.
  auto bad = [&](std::string_view why) {
    std::string name = a.long_name.empty() ? fmt::format("<{}>", a.value_name)
                                           : fmt::format("--{} <{}>", a.long_name, a.value_name);
    return fmt::format("invalid value '{}' for '{}': {}", v, name, why);
  };
  switch (a.kind) {
    case Kind::count:
      // Tries the same conversion that Parsed::number makes later, which is what lets that one go
      // unchecked.
      if (!all_digits(v) || !qy::text::parse_unsigned<std::size_t>(v)) return bad("expected a decimal count");
      return std::nullopt;
    case Kind::long_count:
      // Same test in 64 bits, whatever the width of std::size_t on the platform.
      if (!all_digits(v) || !qy::text::parse_unsigned<std::uint64_t>(v)) return bad("expected a decimal count");
      return std::nullopt;
    case Kind::unit:
      if (v != "byte" && v != "word" && v != "token") return bad("possible values: byte, word, token");
      return std::nullopt;
    case Kind::mode:
      if (v != "line" && v != "word" && v != "exact") return bad("possible values: line, word, exact");
      return std::nullopt;
    // Text and list values are taken as they are, the empty string included.
    default:
      return std::nullopt;
  }
}

// What the walk has collected. The path holds the subcommand names without the program's own, so
// it is one shorter than the path of Command pointers.
struct Parsed {
  std::vector<std::string_view> path;
  std::map<std::string_view, std::vector<std::string>> values;

  // Null means the argument was not given. A flag that was given has an entry with an empty
  // vector, so the pointer is what counts, not the size.
  const std::vector<std::string>* all(std::string_view f) const {
    auto it = values.find(f);
    return it == values.end() ? nullptr : &it->second;
  }
  std::optional<std::string> text(std::string_view f) const {
    auto* v = all(f);
    if (!v || v->empty()) return std::nullopt;
    return v->back();  // a repeated option: the last one holds
  }
  // Meant for positionals: command_line() has already refused a command line that lacks one, so
  // the "" is not reached for them.
  std::string required(std::string_view f) const { return text(f).value_or(""); }
  bool flag(std::string_view f) const { return all(f) != nullptr; }
  std::vector<std::string> list(std::string_view f) const {
    auto* v = all(f);
    return v ? *v : std::vector<std::string>{};
  }
  // T must match the kind in the table, std::size_t for count and std::uint64_t for long_count,
  // because the result is dereferenced without a test.
  template <typename T>
  std::optional<T> number(std::string_view f) const {
    auto t = text(f);
    if (!t) return std::nullopt;
    return *qy::text::parse_unsigned<T>(*t);
  }
};

// Anything but "byte" and "word" becomes token, which is right only because kind_error() has let
// no fourth word through.
model::SplitUnit to_unit(std::string_view v) {
  return v == "byte" ? model::SplitUnit::byte : v == "word" ? model::SplitUnit::word : model::SplitUnit::token;
}
// Relies on the same check: what is neither "line" nor "word" can only be "exact".
model::SplitMode to_mode(std::string_view v) {
  return v == "line" ? model::SplitMode::line : v == "word" ? model::SplitMode::word : model::SplitMode::exact;
}

// Expects a complete path and checked values. The braces below fill the records by position, so
// their order must follow the fields of each record. Defaults for missing options are set here,
// not in the table.
Commands build(const Parsed& p) {
  // Present because command_line() returns earlier when no subcommand was named.
  std::string_view name = p.path.at(0);
  if (name == "split") {
    SplitArgs a;
    a.profile = p.text("profile");
    a.chunk_size = p.number<std::size_t>("chunk_size");
    a.overlap = p.number<std::size_t>("overlap");
    if (auto u = p.text("unit")) a.unit = to_unit(*u);
    if (auto m = p.text("split_mode")) a.split_mode = to_mode(*m);
    a.input = p.text("input");
    a.json = p.flag("json");
    return a;
  }
  if (name == "split-url") return SplitUrlArgs{p.required("url"), p.text("profile"), p.flag("json")};
  if (name == "profiles") return ProfilesArgs{};
  if (name == "test-share-menu") return TestShareMenuArgs{};
  if (name == "rename-allm-pastes")
    return RenameAllmPastesArgs{p.text("uucp_dir"), p.flag("apply"), p.flag("rename_files"),
                                p.number<std::size_t>("limit"), p.flag("json")};
  if (name == "archive")
    return ArchiveArgs{p.required("input"),
                       p.text("wendrik"),
                       p.text("category"),
                       p.flag("markdown_only"),
                       p.number<std::uint64_t>("max_file_size"),
                       p.text("format").value_or("text"),
                       p.flag("patterns"),
                       p.flag("list_only")};
  if (name == "import-refs")
    return ImportRefsArgs{p.required("source"), p.text("spool"), p.number<std::size_t>("limit").value_or(50000),
                          p.flag("dry_run"), p.flag("json")};
  if (name == "seed-web-tiles")
    return SeedWebTilesArgs{p.text("spool"), p.list("dirs"), p.flag("dry_run"), p.flag("json")};
  // cids
  std::string_view verb = p.path.at(1);
  // "cids" is the one command left, and it is not accepted without a verb, so the second name
  // exists. Each verb's record is wrapped in CidsArgs.
  if (verb == "index") return CidsArgs{CidIndexArgs{p.text("spool"), p.flag("dry_run"), p.flag("json")}};
  if (verb == "fetch")
    return CidsArgs{CidFetchArgs{p.text("spool"), p.number<std::size_t>("limit").value_or(100), p.list("cids"),
                                 p.text("from"), p.flag("offline"), p.flag("dry_run"), p.flag("json")}};
  if (verb == "resolve") return CidsArgs{CidResolveArgs{p.required("target"), p.text("spool"), p.flag("json")}};
  if (verb == "collect")
    return CidsArgs{CidCollectArgs{p.text("spool"), p.list("cids"), p.text("from"),
                                   p.number<std::size_t>("limit").value_or(50), p.text("title"),
                                   p.text("description"), p.flag("dry_run"), p.flag("json")}};
  // The remaining verb is "scan". A new verb needs its own test above this line, or it would be
  // read as a scan. The limit has no default here, unlike the 100 of fetch and the 50 of collect.
  return CidsArgs{CidScanArgs{p.text("spool"), p.number<std::size_t>("limit"), p.text("out"), p.flag("json")}};
}

// Looks one level down, with an exact match: no prefixes and no other case. The pointer leads into
// the table.
const Command* find_sub(const Command& c, std::string_view name) {
  for (const auto& s : c.subs)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace

// Expects the words after the program's name. Returns a Cli to run or an Exit to print; the first
// error found ends the parsing, so later ones are not reported.
std::variant<Cli, Cli::Exit> Cli::command_line(std::span<const std::string> args) {
  std::vector<const Command*> path{&grammar()};
  for (const auto& a : args)
    if (!qy::text::is_valid_utf8(a))
      return usage_error(path, fmt::format("invalid UTF-8 was detected in an argument: '{}'", qy::text::utf8_lossy(a)));

  // Help asked anywhere answers before any other word is judged: for the
  // subcommands named before it, and nothing runs.
  if (qy::cli::asks_help(args)) {
    // Words that name no subcommand at the current level are passed over, so "archive x.zip
    // --help" shows the help of archive, and "cids --json fetch --help" that of cids fetch.
    for (const auto& a : args) {
      if (a == "-h" || a == "--help") break;
      if (const Command* sub = find_sub(*path.back(), a)) path.push_back(sub);
    }
    return Exit{0, help_text(path)};
  }

  Parsed parsed;
  std::size_t i = 0;
  // Index of the positional that the next plain word fills, counted within the current command.
  std::size_t next_positional = 0;
  // Set by "--": from then on a word that begins with "-" is a value and no option, so a file
  // called "-x" can be named.
  bool only_positionals = false;
  while (i < args.size()) {
    const std::string& arg = args[i++];
    // The deepest command so far. Options are looked up in it alone, so they must follow the
    // subcommand they belong to: "--json split" is refused, "split --json" is not.
    const Command& cur = *path.back();
    if (!only_positionals && (arg == "-h" || arg == "--help")) return Exit{0, help_text(path)};
    if (!only_positionals && arg == "--") {
      only_positionals = true;
      continue;
    }
    // A lone "-" fails the size test and so counts as a plain word.
    if (!only_positionals && arg.size() > 1 && arg[0] == '-') {
      const Arg* spec = nullptr;
      std::optional<std::string> inline_value;
      if (arg.starts_with("--")) {
        std::string_view body = std::string_view(arg).substr(2);
        // The first "=" separates name and value, so "--title=a=b" gives "a=b", and "--title="
        // gives an empty value that still counts as supplied.
        auto eq = body.find('=');
        std::string_view name = body.substr(0, eq);
        if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));
        for (const auto& a : cur.args)
          if (!a.long_name.empty() && a.long_name == name) spec = &a;
      } else if (arg.size() == 2) {
        // The first argument with the letter wins. Only words of two characters get here, so
        // joined forms such as "-lm" or "-c500" match nothing and are refused.
        for (const auto& a : cur.args)
          if (a.short_name == arg[1] && !spec) spec = &a;
      }
      if (!spec) return usage_error(path, fmt::format("unexpected argument '{}' found", arg));
      if (spec->kind == Kind::flag) {
        if (inline_value)
          return usage_error(path, fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                               *inline_value, spec->long_name));
        // The lookup itself creates the empty entry, and its presence is all that Parsed::flag()
        // tests. Repeating a flag changes nothing.
        parsed.values[spec->field];
        continue;
      }
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else {
        if (i >= args.size())
          return usage_error(path, fmt::format("a value is required for '--{} <{}>' but none was supplied",
                                               spec->long_name, spec->value_name));
        // Taken whatever it looks like: in "--title --json" the title is "--json" and no flag is
        // set.
        value = args[i++];
      }
      // Checked before it is stored, so the conversions in build() meet valid values only.
      if (auto e = kind_error(*spec, value)) return usage_error(path, *e);
      auto& slot = parsed.values[spec->field];
      if (spec->kind == Kind::list && spec->split_colons) {
        std::string_view rest = value;
        while (true) {
          auto c = rest.find(':');
          // Adds to what earlier uses of the option left: "--dirs a:b --dirs c" gives a, b, c.
          // Empty pieces are kept, so "a::b" gives three.
          slot.emplace_back(rest.substr(0, c));
          if (c == std::string_view::npos) break;
          rest = rest.substr(c + 1);
        }
      } else if (spec->kind == Kind::list) {
        // Commas stay in the value here; fetch_candidates() splits them later.
        slot.push_back(std::move(value));
      } else {
        // Replaces an earlier value, so of "--limit 5 --limit 9" the 9 remains.
        slot.assign(1, std::move(value));
      }
      continue;
    }
    // A subcommand name, a help request, or a positional value.
    if (!cur.subs.empty() && parsed.path.size() + 1 == path.size()) {
      if (arg == "help") {
        // Works on a copy and uses up the remaining words, so "help cids fetch" shows the help of
        // that verb. With no word after it, "help" describes the current command.
        std::vector<const Command*> target = path;
        for (; i < args.size(); ++i) {
          const Command* s = find_sub(*target.back(), args[i]);
          if (!s) return usage_error(path, fmt::format("unrecognized subcommand '{}'", args[i]));
          target.push_back(s);
        }
        return Exit{0, help_text(target)};
      }
      const Command* s = find_sub(cur, arg);
      if (!s) return usage_error(path, fmt::format("unrecognized subcommand '{}'", arg));
      path.push_back(s);
      parsed.path.push_back(s->name);
      // Positionals are counted afresh for each command.
      next_positional = 0;
      continue;
    }
    std::size_t seen = 0;
    const Arg* pos = nullptr;
    for (const auto& a : cur.args) {
      if (!a.long_name.empty()) continue;
      // Counts just the arguments without a long name, since options share the same vector. The
      // comparison uses the count before this one is added.
      if (seen++ == next_positional) {
        pos = &a;
        break;
      }
    }
    // Reached when the command takes no positionals, as in "profiles x", or when all of them are
    // filled, as in "cids resolve a b".
    if (!pos) return usage_error(path, fmt::format("unexpected argument '{}' found", arg));
    if (auto e = kind_error(*pos, arg)) return usage_error(path, *e);
    parsed.values[pos->field].assign(1, arg);
    ++next_positional;
  }

  const Command& last = *path.back();
  // No subcommand was named: the default Cli stands for running the server.
  if (path.size() == 1) return Cli{};
  // A group such as "cids" without a verb prints its help, but with the error status, because
  // nothing was run.
  if (!last.subs.empty()) return Exit{2, help_text(path)};
  // Only positionals are mandatory, and the first one missing is named. The test is for presence,
  // so an empty string given as the argument passes.
  for (const auto& a : last.args)
    if (a.long_name.empty() && !parsed.all(a.field))
      return usage_error(path, fmt::format("the following required arguments were not provided:\n  <{}>",
                                           a.value_name));
  return Cli{build(parsed)};
}

}  // namespace quillory
