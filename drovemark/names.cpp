#include "drovemark/names.hpp"

namespace drovemark {

std::string session_name(std::string_view task, std::string_view run_id) {
  std::string s = "task-";
  s.append(task);
  s += '-';
  s.append(run_id);
  for (char& c : s)
    if (c == '.' || c == ':') c = '_';
  return s;
}

}  // namespace drovemark
