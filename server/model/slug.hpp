// File-name slugs of titles, shared by paste creation and the catalogue
// rename. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillory::tagging {

// Letters and digits kept (ASCII capitals lowered), everything else "_",
// runs of "_" collapsed, none at either end.
std::string slugify(std::string_view text);

// At most 48 bytes, cut at a character boundary, trailing "_" removed.
std::string bounded_slug(std::string_view slug);

}  // namespace quillory::tagging
