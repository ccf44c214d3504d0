// beaconet's timing targets, on a private link (a namespace with a veth
// pair; the machine's own port 5353 is never used):
//   browse returns within its listening time plus 50 ms;
//   a query is answered within 120 ms;
//   an idle announcer uses no measurable CPU.
// A plain program: prints each figure and its target, exits 1 when one is
// missed, 77 when namespaces are not permitted here.
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "plugins/beaconet/mdns.hpp"
#include "plugins/beaconet/tests/mdns_link.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

}  // namespace

int main() {
  auto ns = beaconet::testing::box_link();
  if (!ns) {
    std::cerr << "skipped: " << ns.error().message << "\n";
    return ns.error().unavailable ? 77 : 1;
  }
  bool ok = true;
  double worst_browse = 0, worst_answer = 0;
  auto joined = ns->run_here([&] {
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clock::now();
      (void)beaconet::browse("_bench._tcp", 1s);
      worst_browse = std::max(worst_browse, ms(Clock::now() - t0) - 1000.0);
    }
    auto owner = beaconet::Responder::start();
    auto a = beaconet::Announcement::create("_bench._tcp", "b", "box", 1, {});
    (void)(*owner)->register_service(*a->service_info({{10, 9, 0, 1}}));
    std::this_thread::sleep_for(1500ms);  // past the second announcement
    for (int i = 0; i < 20; ++i) {
      auto looker = beaconet::Responder::start();
      auto t0 = Clock::now();
      (void)(*looker)->browse("_bench._tcp.local.");
      while ((*looker)->found("_bench._tcp.local.").empty() && Clock::now() - t0 < 2s)
        std::this_thread::sleep_for(200us);
      worst_answer = std::max(worst_answer, ms(Clock::now() - t0));
    }
  });
  if (!joined) {
    std::cerr << joined.error() << "\n";
    return 1;
  }
  std::cout << "browse overrun beyond 1 s listening (worst of 5): " << worst_browse << " ms (target < 50)\n";
  std::cout << "query answered (worst of 20): " << worst_answer << " ms (target < 120)\n";
  ok = ok && worst_browse < 50 && worst_answer < 120;

  qy::testing::TempDir dir;
  auto ann = beaconet::testing::start_in(
      *ns, {"announce", "--type", "_bench._tcp", "--instance", "idle", "--port", "1"}, dir.path() / "a.log");
  if (!ann || !ann->output()->wait_for("announcing")) {
    std::cerr << "announcer did not start\n";
    return 1;
  }
  std::this_thread::sleep_for(1500ms);
  long t0 = cpu_ticks(ann->pid());
  std::this_thread::sleep_for(10s);
  long used = cpu_ticks(ann->pid()) - t0;
  std::cout << "idle announcer over 10 s: " << used << " clock ticks of CPU (target 0-1)\n";
  ok = ok && used <= 1;
  return ok ? 0 : 1;
}
