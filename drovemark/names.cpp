#include "drovemark/names.hpp"

#include "lib/text/guards.hpp"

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

std::optional<std::string_view> session_fault(std::string_view task) {
  // Run ids are digits, "_" and hex: any id stands for all of them.
  return qy::text::tmux_session_name_fault(session_name(task, "00000000_000000_00000000"));
}

}  // namespace drovemark
