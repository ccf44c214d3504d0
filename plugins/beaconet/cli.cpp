/*
 * Turns an argument list into one of three actions: print help, browse for instances, or announce
 * records. Options are checked against a per-command table, the same one that prints the help, and
 * gathered by name into a map before either command starts. Values are converted after that, so a
 * malformed command line is refused before any network work begins. Results and help asked for go
 * to out, while errors and the browse count go to err.
 */
#include "plugins/beaconet/cli.hpp"

#include <optional>
#include <ostream>

#include "lib/text/number.hpp"

namespace beaconet::cli {
namespace {

constexpr const char* kAbout = "Announce or browse DNS-SD services over mDNS (userspace, no avahi needed)";
constexpr const char* kAnnounceShort = "Register service records and keep announcing them until stopped";
constexpr const char* kAnnounceLong =
    "Register service records and keep announcing them until stopped.\n\nEither one record from the flags, or every "
    "record the port registry declares: a row with an `mdns` block is a record, so the berth and the announcement "
    "come from the same file.";
constexpr const char* kBrowseHelp = "Look for instances of a service type and print what resolves";

// One row drives both parsing and help. A new row is accepted and listed at once, but run() must
// still read its value.
struct Opt {
  const char* name;
  const char* value;
  const char* help;
  // When false, a second use of the option is a usage error.
  bool repeat = false;
};

const std::vector<Opt> kAnnounceOpts = {
    {"--type", "SERVICE_TYPE", "Service type, e.g. _ipfs-gw._tcp (required unless --table)"},
    {"--instance", "INSTANCE", "Instance name as browsers show it, e.g. \"dazu ipfs gateway\""},
    {"--port", "PORT", "Port the service listens on (SRV target port)"},
    {"--txt", "KEY=VALUE", "TXT record pair, repeatable: --txt path=/ipfs-gw/", true},
    {"--host", "HOST", "Host name owning the SRV target; defaults to this machine's hostname"},
    {"--table", "TABLE",
     "A harbord registry (`ports.json`): announce every allocation that carries an `mdns` block. Takes precedence "
     "over the record flags"},
};
const std::vector<Opt> kBrowseOpts = {
    {"--type", "SERVICE_TYPE", "Service type, e.g. _ipfs-gw._tcp"},
    {"--seconds", "SECONDS", "How long to listen before reporting [default: 5]"},
};

void top_help(std::ostream& o) {
  o << kAbout << "\n\nUsage: beaconet <COMMAND>\n\nCommands:\n  announce  " << kAnnounceShort << "\n  browse    "
    << kBrowseHelp << "\n  help      Print this message or the help of the given subcommand(s)\n\nOptions:\n"
    << "  -h, --help  Print help\n";
}

// Any name other than "announce" prints the browse text, so callers check the name first.
void sub_help(std::ostream& o, const std::string& name) {
  const bool ann = name == "announce";
  o << (ann ? kAnnounceLong : kBrowseHelp) << "\n\nUsage: beaconet " << name << (ann ? " [OPTIONS]" : " [OPTIONS] --type <SERVICE_TYPE>")
    << "\n\nOptions:\n";
  for (const Opt& opt : ann ? kAnnounceOpts : kBrowseOpts)
    o << "      " << opt.name << " <" << opt.value << ">\n          " << opt.help << "\n";
  o << "  -h, --help\n          Print help\n";
}

// Returns the exit status so that a caller can report and leave in one statement.
int usage_error(std::ostream& err, const std::string& what, const std::string& usage) {
  err << "beaconet: error: " << what << "\n\nUsage: " << usage << "\n\nFor more information, try '--help'.\n";
  return 2;
}

int fail(std::ostream& err, const std::string& what) {
  err << "beaconet: " << what << "\n";
  return 1;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const LoopOptions& loop) {
  // args[0] is the program name, so a subcommand needs at least two entries.
  if (args.size() < 2) {
    err << "beaconet: error: a subcommand is required\n\n";
    top_help(err);
    return 2;
  }
  const std::string& cmd = args[1];
  if (cmd == "-h" || cmd == "--help") {
    top_help(out);
    return 0;
  }
  if (cmd == "help") {
    // Plain "help" and "help help" both print the top-level text; words after the third argument
    // are ignored.
    if (args.size() > 2 && (args[2] == "announce" || args[2] == "browse")) sub_help(out, args[2]);
    else if (args.size() > 2 && args[2] != "help") return usage_error(err, "unrecognized subcommand '" + args[2] + "'", "beaconet <COMMAND>");
    else top_help(out);
    return 0;
  }
  if (cmd != "announce" && cmd != "browse") {
    if (cmd.starts_with("-")) return usage_error(err, "unexpected argument '" + cmd + "' found", "beaconet <COMMAND>");
    return usage_error(err, "unrecognized subcommand '" + cmd + "'", "beaconet <COMMAND>");
  }
  const bool ann = cmd == "announce";
  const std::string usage = ann ? "beaconet announce [OPTIONS]" : "beaconet browse [OPTIONS] --type <SERVICE_TYPE>";
  const std::vector<Opt>& opts = ann ? kAnnounceOpts : kBrowseOpts;
  std::map<std::string, std::vector<std::string>> given;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::string a = args[i];
    // Arguments are handled left to right, so "browse -h --bogus" prints help while "browse
    // --bogus -h" is an error.
    if (a == "-h" || a == "--help") {
      sub_help(out, cmd);
      return 0;
    }
    std::optional<std::string> value;
    // Splits at the first '=' only: "--txt=path=/x" becomes the option --txt with the value
    // "path=/x". "--type=" supplies an empty value, which still counts as given.
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    const Opt* o = nullptr;
    for (const Opt& c : opts)
      if (a == c.name) o = &c;
    if (!o) return usage_error(err, "unexpected argument '" + args[i] + "' found", usage);
    if (!value) {
      if (i + 1 >= args.size())
        return usage_error(err, std::string("a value is required for '") + o->name + " <" + o->value + ">' but none was supplied", usage);
      // The next argument is taken as it stands, even if it starts with dashes, so "--type -h"
      // asks for the type "-h" and shows no help.
      value = args[++i];
    }
    // Indexing creates an empty slot on first use, so a filled slot means the option was already
    // given. Keying by the table's name puts both spellings, with '=' or a space, in the same
    // slot.
    auto& slot = given[o->name];
    if (!slot.empty() && !o->repeat)
      return usage_error(err, std::string("the argument '") + o->name + " <" + o->value + ">' cannot be used multiple times", usage);
    slot.push_back(*value);
  }
  // front() is valid because every slot that survives the loop has received at least one value.
  auto one = [&](const char* n) -> std::optional<std::string> {
    auto it = given.find(n);
    if (it == given.end()) return std::nullopt;
    return it->second.front();
  };
  if (!ann) {
    auto type = one("--type");
    if (!type) return usage_error(err, "the following required arguments were not provided:\n  --type <SERVICE_TYPE>", usage);
    std::uint64_t seconds = 5;
    if (auto s = one("--seconds")) {
      auto v = qy::text::parse_unsigned<std::uint64_t>(*s);
      if (!v) return usage_error(err, "invalid value '" + *s + "' for '--seconds <SECONDS>': " + v.error(), usage);
      seconds = *v;
    }
    auto found = browse(*type, seconds_saturated(seconds));
    if (!found) return fail(err, found.error());
    // Finding nothing is reported as a failure, so a script can tell it from a successful browse
    // by the status.
    if (found->empty()) return fail(err, "no instance of " + *type + " answered in " + std::to_string(seconds) + "s");
    for (const Found& f : *found) out << print(f) << "\n";
    // Flushed before the count is written to err, so the instances come first when both streams
    // share a terminal.
    out.flush();
    err << "found " << found->size() << " instance(s) of " << *type << "\n";
    return 0;
  }
  std::optional<std::uint16_t> port;
  // Checked before --table is looked at, so a bad port is refused even when the table would make
  // it irrelevant.
  if (auto p = one("--port")) {
    auto v = qy::text::parse_unsigned<std::uint16_t>(*p);
    if (!v) {
      // The parser's range text for 16-bit values.
      std::string why = v.error() == "number too large to fit in target type" ? "65536 is not in 0..=65535" : v.error();
      // Puts the typed number into the message: 70000 gives "70000 is not in 0..=65535". Other
      // parse errors keep the parser's own wording.
      if (v.error() == "number too large to fit in target type") why = *p + " is not in 0..=65535";
      return usage_error(err, "invalid value '" + *p + "' for '--port <PORT>': " + why, usage);
    }
    port = *v;
  }
  if (auto table = one("--table")) {
    auto recs = read_table(*table);
    if (!recs) return fail(err, recs.error());
    std::vector<Announcement> list;
    for (const TableRecord& r : *recs) {
      // Used only for the printed line. A record on port 8080 without a "scheme" pair shows
      // "-:8080".
      auto s = r.announcement.txt().find("scheme");
      out << r.allocation << ": " << r.announcement.fullname() << " (from " << *table << " "
          << (s == r.announcement.txt().end() ? std::string("-") : s->second) << ":" << r.announcement.port() << ")\n";
      list.push_back(r.announcement);
    }
    // The next call is meant to keep running, so buffered lines would otherwise stay unseen.
    out.flush();
    // Coming back from the announcer at all is treated as a failure, and its returned text becomes
    // the message.
    return fail(err, announce_many_forever(list, out, loop));
  }
  auto type = one("--type"), instance = one("--instance");
  // These flags are needed only without --table, so the parser cannot demand them. Leaving one out
  // gives status 1, not the usage status 2.
  if (!type || !instance || !port) return fail(err, "announce needs --type, --instance and --port, or --table <ports.json>");
  std::vector<std::string> txts;
  if (auto it = given.find("--txt"); it != given.end()) txts = it->second;
  auto txt = parse_txt(txts);
  if (!txt) return fail(err, txt.error());
  // hostname() is called even when --host is given, because value_or evaluates its argument first.
  std::string host = one("--host").value_or(hostname());
  auto a = Announcement::create(*type, *instance, host, *port, std::move(*txt));
  if (!a) return fail(err, a.error());
  return fail(err, announce_many_forever({*a}, out, loop));
}

}  // namespace beaconet::cli
