// The plug-in side of ABI family A, shared by the family's plug-ins: texts
// that cross the C boundary read as lossy UTF-8, answers written as compact
// JSON with sorted keys and handed out as malloc'd NUL-terminated texts, the
// fixed text that replaces an answer holding a NUL, and the traps that keep
// an exception from crossing into the host. Init refusals and traps write
// one "{prefix}: init refused: {why}" or "{prefix}: init panicked" line to
// standard error; nothing else is written anywhere.
//
//   void* yeb_plugin_init(const char* c) {
//     return qy::plugin::front_a::init<Config>("quilbridge", c, read_config);
//   }
//   char* yeb_plugin_invoke(void* h, const char* m, const char* a) {
//     return qy::plugin::front_a::invoke<Config>(h, m, a, run);
//   }
//
// Also the reader of outside JSON (answers, files others write): at most
// 256 nested arrays and objects, files capped at 16 MiB.
// No state: safe from any number of threads.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qy::plugin::front_a {

using Json = nlohmann::json;  // objects keep their members in byte order of the keys

inline constexpr std::string_view kNulAnswer = R"({"ok":false,"error":"answer contains a NUL"})";
inline constexpr std::string_view kNoHandle = "no handle: yeb_plugin_init refused this plugin's config";
inline constexpr std::string_view kPanicked = "the plugin panicked; no answer";
inline constexpr std::string_view kPanickedAnswer = R"({"error":"the plugin panicked; no answer","ok":false})";
inline constexpr int kMaxDepth = 256;
inline constexpr std::size_t kMaxFileBytes = 16u << 20;

// NULL as "", other bytes as UTF-8 with invalid sequences replaced.
std::string read_text(const char* s);

// {"error": message, "ok": false}.
Json error(std::string_view message);

// Compact JSON, keys sorted, non-ASCII as UTF-8; kNulAnswer when the text
// would hold a NUL byte.
std::string answer_text(const Json& value);

// A malloc'd copy with its NUL, for the host; nullptr only when memory ran out.
char* hand_out(std::string_view text);
void free_answer(char* s);

// Writes head, tail and a line feed to standard error in one write; no
// allocation, so it is safe inside a trap.
void stderr_line(std::string_view head, std::string_view tail) noexcept;

// One JSON value with white space around it; deeper nesting than kMaxDepth
// is refused. The error is the reader's text with its line and column.
std::expected<Json, std::string> parse_json(std::string_view text);

// A whole regular file of at most kMaxFileBytes (the OS text, or the cap's
// text, otherwise).
std::expected<std::string, std::string> read_file(const std::string& path);

// Init: make(text) gives the handle or the refusal reason.
template <class Handle, class Make>
void* init(std::string_view prefix, const char* config, Make&& make) {
  try {
    std::string text = read_text(config);
    std::expected<std::unique_ptr<Handle>, std::string> made = make(text);
    if (!made) {
      stderr_line(prefix, ": init refused: " + made.error());
      return nullptr;
    }
    return made->release();
  } catch (...) {
    stderr_line(prefix, ": init panicked");
    return nullptr;
  }
}

// Invoke: run(handle, method, args) gives the answer value or an error
// message. Always hands out a text (nullptr only when memory ran out).
template <class Handle, class Run>
char* invoke(void* handle, const char* method, const char* args, Run&& run) {
  try {
    std::string text;
    if (!handle) {
      text = answer_text(error(kNoHandle));
    } else {
      try {
        std::string m = read_text(method), a = read_text(args);
        std::expected<Json, std::string> v = run(*static_cast<const Handle*>(handle), m, a);
        text = answer_text(v ? *v : error(v.error()));
      } catch (...) {
        text.clear();
      }
      if (text.empty()) text = answer_text(error(kPanicked));
    }
    return hand_out(text);
  } catch (...) {
    // Even the error answer could not be built (memory ran out).
    return hand_out(kPanickedAnswer);
  }
}

template <class Handle>
void destroy(void* handle) {
  delete static_cast<Handle*>(handle);
}

}  // namespace qy::plugin::front_a
