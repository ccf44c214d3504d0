/*
 * Turns the command line into the settings the server starts with. parse_args starts from the
 * defaults and overwrites them argument by argument, and reports the first problem as text instead
 * of printing or exiting. The results then feed two later checks: start_warnings looks for paths
 * that are missing, which does not stop the start, and literal_address checks and normalises the
 * bind address, which is kept as plain text until then.
 */
#include "brightwick/config.hpp"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "lib/text/text.hpp"

namespace brightwick {

std::string default_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // getpwuid returns a pointer into storage that a later call may overwrite, so the directory is
  // copied into the returned string at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "/root";
}

std::string default_context_index(const std::string& home) {
  return home + "/projects/dazu/flurn-context-index.json";
}

std::string usage_text(const std::string& home) {
  const std::string first = "brightwick [--bind ADDR] [--port N] [--context-index FILE] [--last-build FILE]";
  // The second line is indented to the column of the first bracket, 11 spaces here, so the options
  // line up even if the text before the bracket changes.
  return first + "\n" + std::string(first.find('['), ' ') + "[--daemon-log FILE]\n" +
         "\n"
         "  --bind            address to listen on (default 127.0.0.1: every consumer is nginx\n" +
         std::string(20, ' ') + "on this host)\n" +
         "  --port            port (default 8080)\n"
         "  --context-index   flurn-context-index.json (default " + home + "/projects/dazu/...)\n" +
         "  --last-build      CBOR event log (default /mnt/data3/flurn-home/last-build)\n"
         "  --daemon-log      where a start/stop is recorded when no daemon socket answers";
}

std::vector<std::string> start_warnings(const Config& c) {
  using qy::cli::Needs;
  std::vector<std::string> out;
  auto add = [&](std::string_view setting, const std::string& p, Needs needs, std::string_view consequence) {
    if (auto w = qy::cli::missing_warning(setting, p, needs, consequence)) out.push_back(std::move(*w));
  };
  add("--context-index", c.context_index, Needs::file, "no context is shown");
  add("--last-build", c.last_build, Needs::file, "no last build is shown");
  // Only the folder has to exist: the log itself may be absent until the first command is
  // recorded.
  add("--daemon-log", c.daemon_log, Needs::its_folder, "start and stop commands are not recorded");
  return out;
}

// Arguments are read from left to right, so a repeated option keeps its last value. Each one may
// be written as "--port 80" or "--port=80".
std::expected<Parsed, std::string> parse_args(const std::vector<std::string>& args, const std::string& home) {
  Parsed out;
  out.config.context_index = default_context_index(home);
  Config& c = out.config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto eq = a.find('=');
    // Without an equals sign eq is npos, and substr then takes the whole argument as the name.
    const std::string name = a.substr(0, eq);
    // An optional tells "--bind=", which gives an empty value, from "--bind", which takes the next
    // argument.
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = a.substr(eq + 1);
    if (name == "-h" || name == "--help") {
      // Returns at once, so nothing after the help option is checked.
      out.help = true;
      return out;
    }
    if (name == "--html") return std::unexpected(std::string("--html is no longer read: the dashboard is rendered by this binary"));
    // Stays null for --port alone, the one setting that is not stored as text. Other names are
    // refused here, before a value is looked for.
    std::string* target = nullptr;
    if (name == "--bind") target = &c.bind;
    else if (name == "--context-index") target = &c.context_index;
    else if (name == "--last-build") target = &c.last_build;
    else if (name == "--daemon-log") target = &c.daemon_log;
    else if (name != "--port") return std::unexpected("unknown argument " + qy::text::debug_quoted_printable(name));
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // The next argument is consumed as the value whatever it looks like, even if it starts with
      // dashes.
      value = args[++i];
    } else {
      return std::unexpected(name + " needs a value");
    }
    if (target) {
      *target = std::move(value);
      continue;
    }
    auto port = qy::cli::port_setting("--port", value);
    if (!port) return std::unexpected(port.error());
    c.port = *port;
  }
  return out;
}

std::expected<Address, std::string> literal_address(const std::string& bind, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  const auto bad = [&] {
    return std::unexpected("bind " + bind + ":" + port_text + ": invalid socket address syntax");
  };
  char buf[INET6_ADDRSTRLEN] = {};
  // The size test comes first because front and back must not be called on an empty string. An
  // IPv6 address is accepted only in brackets, since the port follows after a colon.
  if (bind.size() >= 2 && bind.front() == '[' && bind.back() == ']') {
    const std::string inner = bind.substr(1, bind.size() - 2);
    in6_addr a6{};
    // A zone suffix, as in "fe80::1%eth0", is refused explicitly. Empty brackets fail in
    // inet_pton.
    if (inner.find('%') != std::string::npos || ::inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return bad();
    ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    // The text is rebuilt from the parsed bytes, which gives the canonical form:
    // "[0:0:0:0:0:0:0:1]" with port 8080 becomes host "::1" and text "[::1]:8080".
    return Address{buf, "[" + std::string(buf) + "]:" + port_text};
  }
  in_addr a4{};
  // Host names such as "localhost" and IPv6 addresses without brackets end up here and are
  // refused.
  if (::inet_pton(AF_INET, bind.c_str(), &a4) != 1) return bad();
  ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
  return Address{buf, std::string(buf) + ":" + port_text};
}

}  // namespace brightwick
