// The readable title an archive file name gives, shared by the file upload
// and the archive upload. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillory::handlers {

// The last "/"-separated component (a trailing "/" or "/." ignored; the
// whole name when there is none), without archive and compression suffixes
// (case-sensitive, each as often as it repeats) and trailing dots.
std::string archive_name_title(std::string_view name);

}  // namespace quillory::handlers
