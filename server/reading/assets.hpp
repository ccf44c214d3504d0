// Page templates compiled into the program (read-only data, safe from any
// thread). Slots are written {{N}} and filled by fill_template.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/text/template.hpp"

namespace quillory::reading::assets {

std::string_view paste_page();
std::string_view home_page();
// The pad page (slots: base path and proxy, as script literals), its
// loader, its WebAssembly module and the ten spoken digits (16-bit PCM).
std::string_view pad_page();
std::string_view pad_loader();
std::string_view pad_module();
std::string_view pad_digit_0();
std::string_view pad_digit_1();
std::string_view pad_digit_2();
std::string_view pad_digit_3();
std::string_view pad_digit_4();
std::string_view pad_digit_5();
std::string_view pad_digit_6();
std::string_view pad_digit_7();
std::string_view pad_digit_8();
std::string_view pad_digit_9();

}  // namespace quillory::reading::assets

namespace quillory::reading {

using qy::text::fill_template;

}  // namespace quillory::reading
