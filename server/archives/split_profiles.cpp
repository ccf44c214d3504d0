/*
 * Defines the split profiles, which say how large the chunks of a text are, how far they overlap
 * and in which unit, and serves them over HTTP. Static JSON records map the profile and request
 * structs to their fields, for reading and writing alike. A fixed table of built-in presets feeds
 * the list and lookup handlers, and its names are reserved when a client submits a profile of its
 * own. That handler fills omitted fields with defaults before answering. No state changes after
 * the static records are built.
 */
#include "server/archives/split_profiles.hpp"

#include "lib/http/body.hpp"
#include "lib/json/record.hpp"
#include "lib/json/writer.hpp"

namespace quillory::model {

namespace j = qy::json;

namespace {

// These spellings serve the record reader and writer, while profile_value takes its own from
// unit_name and mode_name. A new enumerator has to be added in both places, or the two JSON forms
// disagree.
const j::Variants<SplitUnit>& unit_variants() {
  static const j::Variants<SplitUnit> v{{"byte", SplitUnit::byte}, {"word", SplitUnit::word}, {"token", SplitUnit::token}};
  return v;
}
const j::Variants<SplitMode>& mode_variants() {
  static const j::Variants<SplitMode> v{{"line", SplitMode::line}, {"word", SplitMode::word}, {"exact", SplitMode::exact}};
  return v;
}

// Built on first use and shared from then on. Calling unit_variants() and mode_variants() in the
// initialiser makes sure those tables exist before the record refers to them.
const j::Record<SplitProfile>& profile_record() {
  static const j::Record<SplitProfile> r{"SplitProfile",
                                         {
                                             j::required("name", &SplitProfile::name),
                                             j::required("label", &SplitProfile::label),
                                             j::required("context_window", &SplitProfile::context_window),
                                             j::required("unit", &SplitProfile::unit, unit_variants()),
                                             j::required("chunk_size", &SplitProfile::chunk_size),
                                             j::required("overlap", &SplitProfile::overlap),
                                             j::required("max_output_tokens", &SplitProfile::max_output_tokens),
                                             j::required("split_mode", &SplitProfile::split_mode, mode_variants()),
                                             j::required("builtin", &SplitProfile::builtin),
                                             j::optional("description", &SplitProfile::description),
                                         },
                                         j::ArrayForm::exact};
  return r;
}

// Only name and chunk_size are required. The other fields stay empty when omitted, which lets
// create_split_profile tell an absent overlap from an explicit 0.
const j::Record<SplitProfileRequest>& request_record() {
  static const j::Record<SplitProfileRequest> r{
      "SplitProfileRequest",
      {
          j::required("name", &SplitProfileRequest::name),
          j::optional("label", &SplitProfileRequest::label),
          j::required("chunk_size", &SplitProfileRequest::chunk_size),
          j::optional("unit", &SplitProfileRequest::unit, unit_variants()),
          j::optional("overlap", &SplitProfileRequest::overlap),
          j::optional("context_window", &SplitProfileRequest::context_window),
          j::optional("max_output_tokens", &SplitProfileRequest::max_output_tokens),
          j::optional("split_mode", &SplitProfileRequest::split_mode, mode_variants()),
          j::optional("description", &SplitProfileRequest::description),
      },
      j::ArrayForm::exact};
  return r;
}

// Fills the struct by position, so the arguments must follow the field order of SplitProfile.
// Several neighbours are plain integers, and swapping two of them would still compile. Each row is
// marked builtin.
SplitProfile row(const char* name, const char* label, std::uint64_t context, SplitUnit unit, std::uint64_t chunk,
                 std::uint64_t overlap, std::uint64_t out, SplitMode mode, const char* description) {
  return SplitProfile{name, label, context, unit, chunk, overlap, out, mode, true, std::string(description)};
}

}  // namespace

std::string_view unit_name(SplitUnit u) {
  switch (u) {
    case SplitUnit::byte: return "byte";
    case SplitUnit::word: return "word";
    case SplitUnit::token: return "token";
  }
  // Reached only by a value outside the enumerators; "byte" is also the unit a request gets by
  // default.
  return "byte";
}

std::string_view mode_name(SplitMode m) {
  switch (m) {
    case SplitMode::line: return "line";
    case SplitMode::word: return "word";
    case SplitMode::exact: return "exact";
  }
  // The same fallback as in unit_name, here matching the default split mode of a request.
  return "word";
}

// Numbers in a row run context window, chunk size, overlap, then output tokens. Chunks take about
// three quarters of the window, as in 6144 of 8192 in the last row, and the overlap stays below
// the chunk size. The table is built anew on each call, so callers may change their copy. Its
// order is the order clients see in the list and in the names offered by a 404.
std::vector<SplitProfile> SplitProfile::presets() {
  using U = SplitUnit;
  using M = SplitMode;
  return {
      row("notebooklm", "NotebookLM", 666667, U::word, 500000, 20000, 50000, M::word,
          "NotebookLM: up to about 500K words per input"),
      row("openai", "OpenAI GPT-4o / GPT-4.1", 1000000, U::word, 750000, 30000, 16384, M::word,
          "OpenAI large-context models: about 750K words, with output headroom"),
      row("gemini", "Gemini 1.5 / 2.0", 2000000, U::word, 1500000, 50000, 8192, M::word,
          "Gemini large-context models: about 1.5M words, with output headroom"),
      row("claude", "Claude 3.5 Sonnet", 200000, U::word, 150000, 8000, 16384, M::word,
          "Claude 3.5 Sonnet: about 150K words, with overlap for continuity"),
      row("llama", "Llama 3 128K", 128000, U::word, 96000, 4000, 4096, M::word, "Llama 3 128K: about 96K words"),
      row("openai_16k", "OpenAI 16K", 16000, U::word, 12000, 1000, 4096, M::word,
          "OpenAI 16K context: about 12K words"),
      row("grok", "Grok 3", 131072, U::word, 98000, 4000, 8192, M::word, "Grok 3: about 98K words"),
      row("perplexity", "Perplexity", 128000, U::word, 96000, 3000, 4096, M::word, "Perplexity: about 96K words"),
      row("local", "Local (8K)", 8192, U::token, 6144, 512, 2048, M::line, "Local LLM: 8K tokens, about 6K words"),
  };
}

// Compares names exactly, including case. The match is returned as a copy because the table it
// comes from is a temporary that ends with the loop.
std::optional<SplitProfile> SplitProfile::find_preset(std::string_view name) {
  for (auto& p : presets())
    if (p.name == name) return p;
  return std::nullopt;
}

std::string write_profile_compact(const SplitProfile& p) { return profile_record().write(p); }
std::string write_profile_indented(const SplitProfile& p) { return profile_record().write_pretty(p); }
// Adds a closing line feed to the list; the two single-profile writers above return the record's
// output as it is.
std::string write_presets_indented() { return profile_record().write_list(SplitProfile::presets(), j::Style::pretty) + "\n"; }

// Builds a JSON value rather than text, so that a profile can be nested in a larger answer.
// nlohmann::json sorts object keys by default, so the order written here does not decide the
// output. A missing description appears as an explicit null instead of being left out.
nlohmann::json profile_value(const SplitProfile& p) {
  return nlohmann::json{{"builtin", p.builtin},
                        {"chunk_size", p.chunk_size},
                        {"context_window", p.context_window},
                        {"description", p.description ? nlohmann::json(*p.description) : nlohmann::json(nullptr)},
                        {"label", p.label},
                        {"max_output_tokens", p.max_output_tokens},
                        {"name", p.name},
                        {"overlap", p.overlap},
                        {"split_mode", std::string(mode_name(p.split_mode))},
                        {"unit", std::string(unit_name(p.unit))}};
}

// The error text of the record reader is passed on unchanged; json_body takes this function as its
// parser.
std::expected<SplitProfileRequest, std::string> read_split_profile_request(std::string_view text) {
  return request_record().read(text);
}

}  // namespace quillory::model

namespace quillory::handlers {

using model::SplitProfile;
using nlohmann::json;
using qy::http::Request;
using qy::http::Response;

json preset_names() {
  json names = json::array();
  for (const auto& p : SplitProfile::presets()) names.push_back(p.name);
  return names;
}

Response list_split_profiles(Request&) {
  json list = json::array();
  for (const auto& p : SplitProfile::presets()) list.push_back(model::profile_value(p));
  return Response::json(200, qy::json::dump(json{{"profiles", std::move(list)}}));
}

Response get_split_profile(Request& req) {
  // A missing parameter becomes an empty name, which no preset has, so it ends in the 404 below.
  const std::string name(req.param("name").value_or(""));
  if (auto p = SplitProfile::find_preset(name)) return Response::json(200, model::write_profile_compact(*p));
  // The answer lists the valid names, so a client can correct its request without a second call.
  return Response::json(404, qy::json::dump(json{{"available", preset_names()},
                                                 {"error", "profile '" + name + "' not found"}}));
}

Response create_split_profile(Request& req) {
  auto in = qy::http::json_body<model::SplitProfileRequest>(req, model::read_split_profile_request);
  // The error is already a finished Response, so it is returned as it stands.
  if (!in) return std::move(in.error());
  // Checked before anything is filled in: a preset's name is refused with 409 even if the
  // submitted values equal the preset's.
  if (SplitProfile::find_preset(in->name))
    return Response::json(409, qy::json::dump(json{{"error", "cannot overwrite built-in profile '" + in->name + "'"}}));
  SplitProfile p;
  p.name = in->name;
  p.label = in->label.value_or(in->name);
  // Unless given, the window is twice the chunk size. A request with only name "x" and chunk_size
  // 3000 becomes label "x", window 6000, unit byte, overlap 0, 4096 output tokens and split mode
  // word.
  p.context_window = in->context_window.value_or(in->chunk_size * 2);
  p.unit = in->unit.value_or(model::SplitUnit::byte);
  p.chunk_size = in->chunk_size;
  p.overlap = in->overlap.value_or(0);
  p.max_output_tokens = in->max_output_tokens.value_or(4096);
  p.split_mode = in->split_mode.value_or(model::SplitMode::word);
  // Set here and not read from the request, which has no such field, so a client cannot present
  // its profile as a preset.
  p.builtin = false;
  p.description = in->description;
  return Response::json(201, model::write_profile_compact(p));
}

}  // namespace quillory::handlers
