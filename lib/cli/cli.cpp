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

std::optional<std::string> env_value(const char* name, Empty rule, const EnvLookup& env) {
  auto v = env(name);
  if (v && v->empty() && rule == Empty::counts_as_unset) return std::nullopt;
  return v;
}

std::string env_or(const char* name, std::string_view fallback, const EnvLookup& env) {
  auto v = env(name);
  return v ? std::move(*v) : std::string(fallback);
}

std::filesystem::path expand_home(std::string_view text, const std::optional<std::string>& home) {
  if (home && text.size() > 1 && text.starts_with("~/")) return std::filesystem::path(*home) / text.substr(2);
  return std::filesystem::path(text);
}

std::filesystem::path expand_home(std::string_view text) {
  const char* home = std::getenv("HOME");
  return expand_home(text, home ? std::optional<std::string>(home) : std::nullopt);
}

// ---- flags -------------------------------------------------------------------

Flags Flags::parse(std::span<const std::string> args) {
  Flags f;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with("--")) {
      f.positional.emplace_back(a);
      continue;
    }
    std::string_view body = a.substr(2);
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      f.values.insert_or_assign(std::string(body.substr(0, eq)), std::string(body.substr(eq + 1)));
    } else {
      std::string value = i + 1 < args.size() ? args[++i] : std::string();
      f.values.insert_or_assign(std::string(body), std::move(value));
    }
  }
  return f;
}

const std::string* Flags::get(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

std::optional<std::string> pick(const Flags& flags, std::string_view flag, const char* var, Empty rule,
                                const EnvLookup& env) {
  if (const std::string* v = flags.get(flag)) {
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

std::expected<Walked, WalkError> walk(std::span<const std::string> args, const WalkRules& rules) {
  Walked w;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string_view name = a;
    std::optional<std::string_view> inline_value;
    if (rules.joined) {
      if (auto eq = name.find('='); eq != std::string_view::npos) {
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
        w.skipped.push_back(a);
        continue;
      }
      return std::unexpected(WalkError{WalkError::Kind::unrecognised, std::string(name), a});
    }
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
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

// ---- values ------------------------------------------------------------------------

std::expected<std::uint16_t, std::string> read_port(std::string_view text) {
  return qy::text::parse_unsigned<std::uint16_t>(text);
}

// ---- ending the process ------------------------------------------------------------

void exit_with(int status, std::string_view text) {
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

void usage(std::string_view text) { exit_with(kUsageStatus, text); }

}  // namespace qy::cli
