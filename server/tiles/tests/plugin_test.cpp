/*
 * Tests the plug-in registry, the route that runs a plug-in, the fixed catalogue and the dispatch
 * of cards. Small plug-ins take the place of real ones: one echoes its input, one refuses or
 * fails, and one blocks inside execute so that a test can see how many calls are in at once. Calls
 * go through run_plugin on a SharedRegistry, where calls of different plug-ins may overlap but
 * those of one plug-in take turns unless it says it is concurrent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "lib/log/log.hpp"
#include "server/tiles/plugin.hpp"
#include "server/tiles/plugin_fragment.hpp"

using namespace quillory::plugin;

namespace {

struct Echo : Plugin {
  std::string n, v;
  Echo(std::string name, std::string version) : n(std::move(name)), v(std::move(version)) {}
  std::string_view name() const override { return n; }
  std::string_view version() const override { return v; }
  std::string_view description() const override { return "echo"; }
  PluginResult execute(const PluginInput& in) override {
    // at throws when a key is absent, so callers must pass an action. They need not pass
    // base_path, because run_plugin supplies it.
    return PluginOutput{{"v", v}, {"url", in.url}, {"content", in.content},
                        {"base_path", in.params.at("base_path")}, {"action", in.params.at("action")}};
  }
};

// Refuses inputs without "cid"; counts its runs.
struct Picky : Plugin {
  int runs = 0;
  std::string_view name() const override { return "picky"; }
  std::string_view version() const override { return "1"; }
  std::string_view description() const override { return "picky"; }
  std::optional<std::string> input_problem(const PluginInput& in) const override {
    // No value means the input can run; a text is the reason it can't, and run_plugin then answers
    // 400 without calling execute.
    if (in.params.contains("cid")) return std::nullopt;
    return std::string("not a CID");
  }
  PluginResult execute(const PluginInput&) override {
    ++runs;
    return std::unexpected(std::string("upstream down"));
  }
};

// Waits inside execute until released; counts how many are inside at once.
struct Held : Plugin {
  std::string n;
  // Guards inside, most and open. The tests read most without it, but after the futures have
  // delivered and no call is left inside.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  bool open = false;
  explicit Held(std::string name) : n(std::move(name)) {}
  std::string_view name() const override { return n; }
  std::string_view version() const override { return "0"; }
  std::string_view description() const override { return "held"; }
  PluginResult execute(const PluginInput&) override {
    std::unique_lock lk(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    // Waiting gives up the mutex, so further calls can enter and be counted, and release can set
    // open. The flag is never cleared, so a call that arrives later passes straight through.
    cv.wait(lk, [&] { return open; });
    --inside;
    return PluginOutput{{"status", "ok"}};
  }
  bool wait_inside(int k) {
    std::unique_lock lk(mu);
    // The limit turns a call that never arrives into a failed check instead of an endless wait.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside >= k; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// The same, saying it keeps no state between calls.
struct HeldConcurrent : Held {
  using Held::Held;
  bool concurrent() const override { return true; }
};

}  // namespace

TEST(PluginRegistry, ListsInRegistrationOrderAndReplacesInPlace) {
  SharedRegistry shared;
  for (const char* n : {"zeta", "alpha", "mid"}) shared.registry.register_plugin(std::make_unique<Echo>(n, "1"));
  // Registering alpha again swaps the plug-in but keeps its second place. The names are out of
  // alphabetical order to show that the list isn't sorted.
  shared.registry.register_plugin(std::make_unique<Echo>("alpha", "2"));
  EXPECT_EQ(list_body(shared),
            R"({"plugins":[{"description":"echo","name":"zeta","version":"1"},)"
            R"({"description":"echo","name":"alpha","version":"2"},)"
            R"({"description":"echo","name":"mid","version":"1"}]})");
}

TEST(PluginRegistry, OnePluginHangingHoldsOnlyItself) {
  SharedRegistry shared;
  auto slow = std::make_unique<Held>("slow");
  // Moving the pointer into the registry leaves the object where it is, so the reference stays
  // good as long as shared holds the plug-in.
  Held& held = *slow;
  shared.registry.register_plugin(std::move(slow));
  shared.registry.register_plugin(std::make_unique<Echo>("one", "1"));
  shared.registry.register_plugin(std::make_unique<Echo>("two", "1"));
  auto run = [&](const char* name) {
    return std::async(std::launch::async, [&shared, name] {
      return run_plugin(shared, name, "p1", {{"action", "detect"}}, "", "http://h", "");
    });
  };
  auto first = run("slow");
  // The first call must be inside before the second starts, or it would be open which of them
  // holds the plug-in.
  ASSERT_TRUE(held.wait_inside(1));
  auto second = run("slow");  // waits for the first: one action at a time
  auto a = run("one");
  auto b = run("two");
  ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(b.get().status, 200);
  // Still waiting after 50 ms although the other plug-ins have answered; a most of 1 at the end
  // confirms that the two calls never overlapped.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  held.release();
  EXPECT_EQ(first.get().body, R"({"status":"ok"})");
  EXPECT_EQ(second.get().body, R"({"status":"ok"})");
  EXPECT_EQ(held.most, 1);
}

TEST(PluginRegistry, AConcurrentPluginRunsWithoutItsLock) {
  // A call waiting for an outside tool holds up no other call of it.
  SharedRegistry shared;
  auto tool = std::make_unique<HeldConcurrent>("tool");
  Held& held = *tool;
  shared.registry.register_plugin(std::move(tool));
  std::vector<std::future<RouteAnswer>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&shared] {
      return run_plugin(shared, "tool", "p1", {{"action", "detect"}}, "", "http://h", "");
    }));
  // Kept in a variable and checked after release: leaving the test here would block, as futures
  // from std::async wait for their calls when destroyed.
  const bool all_inside = held.wait_inside(3);
  held.release();
  for (auto& c : calls) EXPECT_EQ(c.get().status, 200);
  EXPECT_TRUE(all_inside) << "the calls ran one at a time";
  EXPECT_EQ(held.most, 3);
}

TEST(PluginRegistry, LaterRegistrationReplacesAndBothAreLogged) {
  qy::log::Capture cap("info");
  SharedRegistry shared;
  shared.registry.register_plugin(std::make_unique<Echo>("echo", "1"));
  shared.registry.register_plugin(std::make_unique<Echo>("echo", "2"));
  EXPECT_TRUE(cap.contains("🔌 Registered plugin: echo v1"));
  EXPECT_TRUE(cap.contains("🔌 Registered plugin: echo v2"));
  EXPECT_EQ(list_body(shared), R"({"plugins":[{"description":"echo","name":"echo","version":"2"}]})");
}

TEST(PluginRegistry, RunPluginRoute) {
  SharedRegistry shared;
  EXPECT_EQ(list_body(shared), R"({"plugins":[]})");
  auto missing = run_plugin(shared, "nope", "p1", {}, "", "http://h", "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"plugin 'nope' not found"})");

  shared.registry.register_plugin(std::make_unique<Echo>("echo", "1"));
  // A missing paste still runs, on empty content; the client's base_path
  // never reaches the plug-in.
  auto r = run_plugin(shared, "echo", "p1", {{"base_path", "/evil"}, {"action", "detect"}}, "", "http://h", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"action":"detect","base_path":"","content":"","url":"http://h/paste/p1","v":"1"})");

  // An input the plug-in cannot run is the caller's mistake and never runs;
  // a run that fails is the server's.
  auto picky = std::make_unique<Picky>();
  // Ownership goes to the registry; the raw pointer is kept to read the run count.
  Picky* p = picky.get();
  shared.registry.register_plugin(std::move(picky));
  auto refused = run_plugin(shared, "picky", "p1", {}, "", "http://h", "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"not a CID"})");
  EXPECT_EQ(p->runs, 0);
  auto failed = run_plugin(shared, "picky", "p1", {{"cid", "x"}}, "", "http://h", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"upstream down"})");
  EXPECT_EQ(p->runs, 1);
}

TEST(PluginInput, TileInputReplacesInvalidBytesAndNul) {
  PluginInput in;
  // Five bytes, with the length given because of the NUL. The literal is split so that b isn't
  // read as part of the hex escape. Both bad bytes become U+FFFD, three bytes each, so the result
  // has nine bytes.
  in.content = std::string("a\xff" "b\0c", 5);
  EXPECT_EQ(in.tile_input(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
}

TEST(PluginRoutes, CatalogueIsFixed) {
  std::string body = catalogue_body();
  EXPECT_NE(body.find(R"("mount":"plugin")"), std::string::npos);
  EXPECT_NE(body.find(R"(<jolv-tile name=\"plugin\" path=\"/<name>/<paste-id>\">)"), std::string::npos);
  // Position 1 is right after the opening brace, so cards is the first key.
  EXPECT_EQ(body.find(R"("cards":["gallery","goap",)"), 1u);
}

TEST(CardDispatch, CatalogueAndMarkers) {
  namespace pf = quillory::plugin_fragment;
  ASSERT_EQ(pf::catalog().size(), 37u);
  EXPECT_EQ(pf::catalog().front(), "gallery");
  EXPECT_EQ(pf::catalog().back(), "deck");
  int calls = 0;
  ASSERT_TRUE(pf::install_card("doredorev", [&](auto id, auto base, auto) -> std::optional<std::string> {
    ++calls;
    return "<div>" + std::string(id) + std::string(base) + "</div>";
  }));
  ASSERT_TRUE(pf::install_card("deck", [](auto, auto, auto) -> std::optional<std::string> { return " \n "; }));
  EXPECT_FALSE(pf::install_card("nope", nullptr));
  struct Case {
    std::string kind, text;
    std::optional<std::string> want;
  } cases[] = {
      {"doredorev", "xx doredorev yy", "<div>p/b</div>"},
      {"doredorev", "nothing here", std::nullopt},  // marker missing: renderer not called
      {"DOREDOREV", "doredorev", std::nullopt},
      {"", "doredorev", std::nullopt},
      {"deck", "anything", std::nullopt},  // white space only
      {"gallery", "anything", std::nullopt},  // nothing installed
  };
  for (const auto& c : cases) EXPECT_EQ(pf::card(c.kind, "p", "/b", c.text), c.want) << c.kind << " " << c.text;
  // Just the first case reaches the counting renderer: the kind must match in case, and the marker
  // must be in the text, before it is called.
  EXPECT_EQ(calls, 1);
}
