#include "drovemark/runs.hpp"

#include <algorithm>
#include <system_error>

#include "lib/text/text.hpp"

namespace drovemark {

std::vector<std::string> run_ids_newest_first(const std::filesystem::path& dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return ids;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code st;
    if (!std::filesystem::is_directory(it->path(), st)) continue;
    ids.push_back(qy::text::utf8_lossy(it->path().filename().string()));
  }
  std::sort(ids.begin(), ids.end(), std::greater<>());
  return ids;
}

}  // namespace drovemark
