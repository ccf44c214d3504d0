// One visit of a repository's local mirror: find it, read HEAD and the refs
// before and after an optional `git fetch`, and record what changed in a
// fresh queue row. Never fails: every failure is an absent field or lies in
// the row's fetch fact. Calls for different mirrors may run at once.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "queravel/queue/env.hpp"
#include "queravel/queue/records.hpp"

namespace queravel::queue {

// A full ref name set, compared byte for byte.
using RefSet = std::set<std::string>;

// A fresh row for the listing (only the listing's fields set).
Row row_of(const Listing& l);

// Whether a listing's name can name an entry of the mirror folder: not
// empty, not "." or "..", no "/" and no NUL. Names from the listing cache
// must not reach another folder of the host.
bool mirror_name_ok(std::string_view name);

// The mirror folder's entry for the listing: `name`, else `name`.git.
std::optional<std::filesystem::path> find_mirror(const Listing& l, const Env& env = {});

Row fetch_one(const Listing& l, bool fetch, const Env& env = {});

// The refs of a mirror; empty when git fails or its listing was cut.
RefSet refs(const std::filesystem::path& mirror, const Env& env = {});

// The refs of `after` missing from `before` under refs/heads/, refs/tags/
// or refs/pull/, in byte order, at most 20.
std::vector<std::string> new_refs(const RefSet& before, const RefSet& after);

// Elapsed seconds to one decimal, halves away from zero.
double tenths(double seconds);

// git's refusal of a repository that belongs to another user.
bool refused_as_foreign(std::int32_t code, std::string_view stderr);

}  // namespace queravel::queue
