/*
 * Turns command-line arguments and environment variables into checked values, or into messages
 * that say what was wrong. Flags::parse() takes any option and leaves it to unused() to report
 * unknown ones, while walk() works from a table of options and stops at the first argument it
 * cannot place, unless told to skip those. pick() and pick_named() let a flag take precedence over
 * an environment variable. The functions ending in _setting check one text and return either the
 * value or a line built by refusal(). Output happens in exit_with() alone, through which fail()
 * and usage() end the process.
 */
#include "lib/cli/cli.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "lib/text/number.hpp"
#include "lib/text/text.hpp"

namespace qy::cli {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  // A value that is not text counts as unset, as for every other reader.
  if (!qy::text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// The rule matters for a variable that is set but empty: it comes back as an empty string unless
// the rule is counts_as_unset.
std::optional<std::string> env_value(const char* name, Empty rule, const EnvLookup& env) {
  auto v = env(name);
  if (v && v->empty() && rule == Empty::counts_as_unset) return std::nullopt;
  return v;
}

// The fallback replaces a missing variable but not an empty one, which is returned as it is.
std::string env_or(const char* name, std::string_view fallback, const EnvLookup& env) {
  auto v = env(name);
  return v ? std::move(*v) : std::string(fallback);
}

std::filesystem::path expand_home(std::string_view text, const std::optional<std::string>& home) {
  // Just a leading "~/" is expanded: with home "/h", "~/x" becomes "/h/x", while "~" alone and
  // "~user/x" stay as written.
  if (home && text.size() > 1 && text.starts_with("~/")) return std::filesystem::path(*home) / text.substr(2);
  return std::filesystem::path(text);
}

std::filesystem::path expand_home(std::string_view text) {
  const char* home = std::getenv("HOME");
  return expand_home(text, home ? std::optional<std::string>(home) : std::nullopt);
}

namespace {

// Printable ASCII without blanks, so that where the value ends is plain.
bool plain(std::string_view value) {
  // Through unsigned char, so that bytes of 0x80 and above compare as large values and are
  // refused. An empty value is not plain either and is therefore shown quoted.
  for (unsigned char c : value)
    if (c <= 0x20 || c > 0x7e) return false;
  return !value.empty();
}

}  // namespace

std::string shown(std::string_view value) { return plain(value) ? std::string(value) : qy::text::debug_quoted(value); }

// ---- flags -------------------------------------------------------------------

Flags Flags::parse(std::span<const std::string> args) {
  // Knows no option names, so an option without "=" takes the next argument as its value whatever
  // it looks like: "--a --b" gives a the value "--b". At the end of the line the value is empty. A
  // repeated option keeps its last value in values, but each occurrence stays in order.
  Flags f;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with("--")) {
      f.positional.emplace_back(a);
      continue;
    }
    std::string_view body = a.substr(2);
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      f.order.emplace_back(body.substr(0, eq));
      f.values.insert_or_assign(std::string(body.substr(0, eq)), std::string(body.substr(eq + 1)));
    } else {
      std::string value = i + 1 < args.size() ? args[++i] : std::string();
      f.order.emplace_back(body);
      f.values.insert_or_assign(std::string(body), std::move(value));
    }
  }
  return f;
}

// The pointer leads into values and holds as long as that entry does; nullptr means the option was
// not given, which differs from an empty value.
const std::string* Flags::get(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

// Reports one problem at a time: the first unknown option in command-line order, and after that
// the first positional beyond the allowed number of words. With words = 1, the second positional
// is the one named.
std::optional<std::string> unused(const Flags& flags, std::span<const std::string_view> known, std::size_t words) {
  for (const auto& name : flags.order) {
    bool listed = false;
    for (std::string_view k : known) listed = listed || k == name;
    if (!listed) return "unknown option --" + shown(name);
  }
  if (flags.positional.size() > words) {
    const std::string& word = flags.positional[words];
    return "unexpected argument " + shown(word);
  }
  return std::nullopt;
}

// Like pick(), but also records where the value came from, as "--flag" or the variable's name, so
// that a later message can point at the right place.
std::optional<Picked> pick_named(const Flags& flags, std::string_view flag, const char* var, Empty rule,
                                 const EnvLookup& env) {
  if (flags.has(flag)) {
    auto v = pick(flags, flag, var, rule, env);
    if (!v) return std::nullopt;
    return Picked{std::move(*v), "--" + std::string(flag)};
  }
  auto v = env_value(var, rule, env);
  if (!v) return std::nullopt;
  return Picked{std::move(*v), var};
}

std::optional<std::string> pick(const Flags& flags, std::string_view flag, const char* var, Empty rule,
                                const EnvLookup& env) {
  if (const std::string* v = flags.get(flag)) {
    // A flag given as empty still hides the variable: under counts_as_unset the result is no
    // value, not the one from the environment.
    if (v->empty() && rule == Empty::counts_as_unset) return std::nullopt;
    return *v;
  }
  return env_value(var, rule, env);
}

// ---- option tables -------------------------------------------------------------

const std::string* Walked::get(std::string_view key) const {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

std::string WalkError::message() const {
  if (kind == Kind::needs_value) return option + " needs a value";
  return "unrecognised argument " + argument;
}

// Each argument is tested as help first, then as an option. Help ends the walk at once with the
// values read so far, so later mistakes go unreported, but an error before it wins. An argument
// taken as an option's value is not examined, so "--help" in that place is plain data.
std::expected<Walked, WalkError> walk(std::span<const std::string> args, const WalkRules& rules) {
  Walked w;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string_view name = a;
    std::optional<std::string_view> inline_value;
    if (rules.joined) {
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        // Must come before name is shortened, since the value is cut from the full text. The split
        // is at the first "=", so "--a=b=c" gives "b=c".
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
    }
    for (std::string_view h : rules.help) {
      if (name == h) {
        w.help = true;
        return w;
      }
    }
    const Option* opt = nullptr;
    for (const Option& o : rules.options)
      if (o.name == name) opt = &o;
    if (!opt) {
      if (rules.skip_unknown) {
        // Kept whole, including any "=value". A separate value after it is treated as an argument
        // of its own in the next round.
        w.skipped.push_back(a);
        continue;
      }
      return std::unexpected(WalkError{WalkError::Kind::unrecognised, std::string(name), a});
    }
    // A key lets several spellings fill the same entry; whichever comes last on the command line
    // wins.
    std::string_view key = opt->key.empty() ? opt->name : opt->key;
    if (inline_value) {
      w.values.insert_or_assign(std::string(key), std::string(*inline_value));
    } else if (i + 1 < args.size()) {
      w.values.insert_or_assign(std::string(key), args[++i]);
    } else {
      return std::unexpected(WalkError{WalkError::Kind::needs_value, std::string(key), a});
    }
  }
  return w;
}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
  // Starts at 1 to leave out the program name.
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

// ---- values ------------------------------------------------------------------------

std::expected<std::uint16_t, std::string> read_port(std::string_view text) {
  return qy::text::parse_unsigned<std::uint16_t>(text);
}

// ---- values a program cannot use ------------------------------------------------

namespace {

// Allows one leading "+", but no sign of the other kind, no blanks and no empty text.
bool plain_digits(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Repeats the setting the way it was written: "--port 99999" for a flag, "PORT=99999" for a
// variable.
std::string given(std::string_view name, std::string_view value) {
  std::string out(name);
  out += name.starts_with('-') ? " " : "=";
  out += shown(value);
  return out;
}

std::string refusal(std::string_view name, std::string_view value, std::string_view why, std::string_view accepted) {
  std::string out = given(name, value);
  out.append(": ").append(why).append("; accepted: ").append(accepted);
  return out;
}

std::expected<std::uint16_t, std::string> port_setting(std::string_view name, std::string_view text) {
  auto port = read_port(text);
  if (!port) return std::unexpected(refusal(name, text, "not a port", "a whole number from 0 to 65535"));
  return *port;
}

std::expected<std::uint64_t, std::string> number_setting(std::string_view name, std::string_view text,
                                                         std::uint64_t least, std::uint64_t most) {
  // Built up front because each refusal below quotes it. A limit of UINT64_MAX counts as no upper
  // limit and is left out of the text.
  const std::string accepted = most == UINT64_MAX ? (least == 0 ? std::string("a whole number")
                                                               : "a whole number of at least " + std::to_string(least))
                                                  : "a whole number from " + std::to_string(least) + " to " +
                                                        std::to_string(most);
  if (!plain_digits(text)) return std::unexpected(refusal(name, text, "not a whole number", accepted));
  auto n = qy::text::parse_unsigned<std::uint64_t>(text);
  // The text is known to be digits by now, so a failed parse is reported as too large. A value of
  // 0 with limits 1 to 8 passes this line and gives "below 1" on the next.
  if (!n || *n > most) return std::unexpected(refusal(name, text, "above " + std::to_string(most), accepted));
  if (*n < least) return std::unexpected(refusal(name, text, "below " + std::to_string(least), accepted));
  return *n;
}

// Schemes are passed without "://" and compared without regard to case. Beyond the scheme only the
// authority is examined: it needs a host, may have a port, and must not contain user information.
bool is_url(std::string_view text, std::span<const std::string_view> schemes) {
  if (!qy::text::visible_ascii(text)) return false;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  bool known = false;
  for (std::string_view s : schemes) {
    if (s.size() != sep) continue;
    bool same = true;
    for (std::size_t i = 0; i < sep; ++i) same = same && lower(text[i]) == lower(s[i]);
    known = known || same;
  }
  if (!known) return false;
  std::string_view authority = text.substr(sep + 3);
  // The authority ends at the first of these characters; without one, find_first_of() gives npos
  // and substr() keeps everything.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    // A bracketed host needs its closing bracket and something inside: "[]" has close == 1 and is
    // refused. For "[::1]:80" the host is "[::1]" and the port "80".
    if (close == std::string_view::npos || close == 1) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return false;
  }
  // The split above was at the last colon, so a colon left in an unbracketed host means there were
  // several: "a:b:80" leaves "a:b" and is refused.
  if (host.empty() || (host.find(':') != std::string_view::npos && !host.starts_with('['))) return false;
  // Digits are tested separately from the range, so that a port such as "+80" is refused however
  // read_port() treats the sign.
  if (!port.empty() && (port.find_first_not_of("0123456789") != std::string_view::npos || !read_port(port)))
    return false;
  return true;
}

std::expected<std::string, std::string> url_setting(std::string_view name, std::string_view text,
                                                    std::span<const std::string_view> schemes) {
  if (is_url(text, schemes)) return std::string(text);
  std::string forms;
  for (std::size_t i = 0; i < schemes.size(); ++i) {
    if (i > 0) forms += i + 1 == schemes.size() ? " or " : ", ";
    forms.append(schemes[i]).append("://");
  }
  return std::unexpected(refusal(name, text, "not a URL", "an " + forms + " URL with a host"));
}

std::expected<std::string, std::string> choice_setting(std::string_view name, std::string_view text,
                                                       std::span<const std::string_view> choices) {
  // The match is exact, including case.
  for (std::string_view c : choices)
    if (c == text) return std::string(text);
  std::string list;
  for (std::string_view c : choices) {
    if (!list.empty()) list += ", ";
    list += c;
  }
  return std::unexpected(refusal(name, text, "no such choice", list));
}

// ---- ending the process ------------------------------------------------------------

void exit_with(int status, std::string_view text) {
  // What the program has already written goes out first, so that it precedes the message, and
  // because _Exit() need not flush any stream.
  std::cout.flush();
  std::fflush(stdout);
  std::cerr.flush();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // No static destructors: a server's threads may still be running.
  std::_Exit(status);
}

void fail(std::string_view program, std::string_view message) {
  std::string line;
  line.append(program).append(": error: ").append(message).push_back('\n');
  exit_with(kUsageStatus, line);
}

// The text goes to stderr unchanged, so the caller supplies the final newline.
void usage(std::string_view text) { exit_with(kUsageStatus, text); }

}  // namespace qy::cli
