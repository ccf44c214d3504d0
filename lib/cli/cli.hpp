// What a program's entry needs before it serves: the process environment
// read as text, settings picked from flags, the environment and defaults
// under either emptiness rule, "~/" expansion, the two option walks of the
// satellites, the port reader, and usage failures that end the process with
// exit status 2. Each program keeps its own option table and texts; this
// unit only walks and reports.
//
// Everything but the exit helpers is a pure function of its arguments and
// the environment, and safe from any thread while nobody changes the
// environment. The exit helpers end the process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qy::cli {

// ---- environment -------------------------------------------------------------

// Looks one variable up; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment. A value that is not valid UTF-8 counts as unset.
std::optional<std::string> process_env(const char* name);

// Whether a variable or flag set to the empty text counts as set.
enum class Empty { counts_as_set, counts_as_unset };

// The variable's value under the rule; none when unset (or, with
// counts_as_unset, empty).
std::optional<std::string> env_value(const char* name, Empty rule, const EnvLookup& env = process_env);

// The variable's value when it is set (the empty text included), else the
// fallback.
std::string env_or(const char* name, std::string_view fallback, const EnvLookup& env = process_env);

// "~/rest" becomes home joined with "rest" when home is given; any other
// text ("~" alone, "~user/x", no "~") is the path unchanged. The one-argument
// form takes home from HOME, as it is (no fallback, and a value that is not
// valid UTF-8 is still used).
std::filesystem::path expand_home(std::string_view text, const std::optional<std::string>& home);
std::filesystem::path expand_home(std::string_view text);

// ---- flags: every "--name" is an option ------------------------------------

// The walk of programs whose every "--" argument is an option: "--name=value"
// splits at the first "="; a bare "--name" takes the next argument as its
// value whatever it is (it is used up; with none the value is empty); the
// later occurrence of a name wins. "--" alone is the option with the empty
// name. Every other argument ("-", "-x", words) is positional, in order.
struct Flags {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> positional;
  // Each option's name as given, in order (a repeated one each time).
  std::vector<std::string> order;

  static Flags parse(std::span<const std::string> args);

  bool has(std::string_view name) const { return values.find(name) != values.end(); }
  // The value; none when the flag was not given. The pointer lives as long
  // as this Flags object is not changed.
  const std::string* get(std::string_view name) const;
};

// The first argument of the walk a program has no use for: an option not
// among known ("unknown option --x"), else a positional word past the first
// `words` ("unexpected argument x"); none when every argument is used. A
// program checks this before it acts, so that a stray word is not taken
// silently.
std::optional<std::string> unused(const Flags& flags, std::span<const std::string_view> known, std::size_t words);

// A setting from its flag, then its variable. counts_as_set: a given flag
// wins even when empty, then a set variable even when empty.
// counts_as_unset: a given but empty flag means unset without looking at
// the variable, and an empty variable is unset too. None: take the default.
std::optional<std::string> pick(const Flags& flags, std::string_view flag, const char* var, Empty rule,
                                const EnvLookup& env = process_env);

// pick, with where the value came from: "--{flag}" or the variable's name,
// for the messages of the value readers below.
struct Picked {
  std::string value;
  std::string name;
};
std::optional<Picked> pick_named(const Flags& flags, std::string_view flag, const char* var, Empty rule,
                                 const EnvLookup& env = process_env);

// ---- option tables: only the listed options ----------------------------------

struct Option {
  std::string_view name;  // as written on the command line: "--port"
  // The setting it sets and the name "needs a value" reports ("--bind" for
  // an alias "--host"); empty means the name itself.
  std::string_view key = {};
};

struct WalkRules {
  std::vector<Option> options;
  std::vector<std::string_view> help = {"-h", "--help"};
  // "--name=value" gives the value (the empty one too); otherwise such an
  // argument is unrecognised.
  bool joined = false;
  // Unrecognised arguments are collected in Walked::skipped (for a warning)
  // instead of ending the walk.
  bool skip_unknown = false;
};

struct Walked {
  // By key; the last occurrence wins.
  std::map<std::string, std::string, std::less<>> values;
  // A help word was met; the walk stopped there.
  bool help = false;
  std::vector<std::string> skipped;

  const std::string* get(std::string_view key) const;
};

struct WalkError {
  enum class Kind { needs_value, unrecognised };
  Kind kind;
  // needs_value: the option's key; unrecognised: the argument's name (the
  // part before "=" under joined rules, else the whole argument).
  std::string option;
  std::string argument;  // the argument as given

  // "{option} needs a value", "unrecognised argument {argument}".
  std::string message() const;
};

// Walks args in order, stopping at the first error or help word: each listed
// option takes the next argument as its value whatever it looks like.
std::expected<Walked, WalkError> walk(std::span<const std::string> args, const WalkRules& rules);

// The arguments after the program name.
std::vector<std::string> arguments(int argc, char** argv);

// ---- values ------------------------------------------------------------------

// A port: decimal 0 to 65535, one leading "+" allowed, nothing around it.
// Errors: "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type".
std::expected<std::uint16_t, std::string> read_port(std::string_view text);

// ---- values a program cannot use ------------------------------------------------
//
// A setting's value is refused with one line naming the setting, the value
// and what is accepted: "{given}: {why}; accepted: {accepted}". The program
// prints it (after its own lead) and stops before it acts.

// A value as a message shows it: as it is when it is visible ASCII without
// blanks, else double-quoted with escapes (the empty value as "").
std::string shown(std::string_view value);

// How a message names a setting with its value: an option (a name starting
// with "-") as "--port abc", a variable as "PORT=abc". A value that is empty
// or holds anything but visible ASCII is shown double-quoted with escapes.
std::string given(std::string_view name, std::string_view value);

// "{given}: {why}; accepted: {accepted}".
std::string refusal(std::string_view name, std::string_view value, std::string_view why, std::string_view accepted);

// A port, as read_port reads it. Refused: "not a port"; accepted: "a whole
// number from 0 to 65535".
std::expected<std::uint16_t, std::string> port_setting(std::string_view name, std::string_view text);

// A whole number in plain decimal digits (one leading "+" allowed) from
// least to most. Refused: "not a whole number", "below {least}", "above
// {most}".
std::expected<std::uint64_t, std::string> number_setting(std::string_view name, std::string_view text,
                                                         std::uint64_t least = 0,
                                                         std::uint64_t most = UINT64_MAX);

// Whether text is a URL of one of the schemes (compared without case) with
// a host: "{scheme}://HOST[:PORT][/…]", visible ASCII, a port of at most
// 65535. Refused: "not a {scheme}:// or … URL".
bool is_url(std::string_view text, std::span<const std::string_view> schemes);
std::expected<std::string, std::string> url_setting(std::string_view name, std::string_view text,
                                                    std::span<const std::string_view> schemes);
inline constexpr std::string_view kWebSchemes[] = {"http", "https"};

// One of the choices, compared exactly. Refused: "no such choice";
// accepted: the choices, comma-separated.
std::expected<std::string, std::string> choice_setting(std::string_view name, std::string_view text,
                                                       std::span<const std::string_view> choices);

// ---- ending the process --------------------------------------------------------

inline constexpr int kUsageStatus = 2;

// Flushes standard output, writes text to standard error as it is, and ends
// the process with status.
[[noreturn]] void exit_with(int status, std::string_view text);
// "{program}: error: {message}" and a line feed on standard error; status 2.
[[noreturn]] void fail(std::string_view program, std::string_view message);
// The usage text on standard error, as it is; status 2.
[[noreturn]] void usage(std::string_view text);

}  // namespace qy::cli
