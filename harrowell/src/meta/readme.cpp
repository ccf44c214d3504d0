#include "harrowell/src/meta/readme.hpp"

#include "harrowell/src/meta/git.hpp"
#include "harrowell/src/meta/readme_file.hpp"
#include "harrowell/src/meta/render.hpp"
#include "harrowell/src/meta/templates.hpp"
#include "lib/text/text.hpp"

namespace harrowell::meta {

std::string cut_for_display(std::string_view html) {
  std::string_view v = html.substr(0, qy::text::floor_char_boundary(html, kReadmeDisplayCap));
  if (std::size_t nl = v.rfind('\n'); nl != std::string_view::npos) return std::string(v.substr(0, nl));
  // One block longer than the cut: never leave a tag or attribute open,
  // or it would swallow the page that follows.
  std::size_t lt = v.rfind('<');
  if (lt != std::string_view::npos && v.find('>', lt) == std::string_view::npos) v = v.substr(0, lt);
  return std::string(v);
}

std::optional<std::string> readme_html(const Meta& m) {
  if (!m.readme) return std::nullopt;
  auto f = read_path_within(m.dir, m.readme->path);
  if (!f) return std::nullopt;
  std::string rendered = md_to_html(decode_readme(f->head));
  if (f->head.size() <= kReadmeDecodeCap && rendered.size() <= kReadmeDisplayCap) return rendered;
  std::string out = cut_for_display(rendered);
  std::string_view t = html::truncated_note;
  const std::string kb = std::to_string(kReadmeDecodeCap / 1024), bytes = std::to_string(m.readme->bytes),
                    path = escape(m.readme->path);
  std::size_t k = 0;
  std::string_view values[] = {kb, bytes, path};
  std::size_t start = 0;
  while (true) {
    std::size_t at = t.find("{}", start);
    out.append(t.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    out.append(values[k++]);
    start = at + 2;
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> readme_text(const std::filesystem::path& dir) {
  if (is_bare(dir)) return std::nullopt;
  ReadmeFile f;
  if (find_readme(dir, f) != ReadmeSearch::found) return std::nullopt;
  return std::pair{f.name, decode_readme(f.head)};
}

}  // namespace harrowell::meta
