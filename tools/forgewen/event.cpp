/*
 * Builds events stamped with the current time and turns an event into one line of JSON. The
 * factories move their arguments into a variant alternative and take the time from now_ns.
 * event_json then visits the variant with ToJson, which fills the data object and hands back the
 * variant's name for the outer object.
 */
#include "tools/forgewen/event.hpp"

#include <nlohmann/json.hpp>

namespace forgewen::event {

namespace {

using Json = nlohmann::ordered_json;

// Each overload writes its fields into d and returns a string literal, which outlives the visitor.
// ordered_json keeps insertion order, so the order of assignments is the order in the output.
// std::visit needs an overload for each alternative, so a new variant does not compile until it
// has one here.
struct ToJson {
  Json& d;
  const char* operator()(const Started& e) { d["step"] = e.step; d["at_ns"] = e.at_ns; return "Started"; }
  const char* operator()(const Progress& e) {
    d["step"] = e.step; d["value"] = e.value; d["at_ns"] = e.at_ns; return "Progress";
  }
  const char* operator()(const Ended& e) { d["step"] = e.step; d["at_ns"] = e.at_ns; return "Ended"; }
  const char* operator()(const Crate& e) {
    d["name"] = e.name; d["state"] = e.state; d["at_ns"] = e.at_ns; return "Crate";
  }
  const char* operator()(const Critical& e) {
    d["path"] = e.path; d["length"] = e.length; d["at_ns"] = e.at_ns; return "Critical";
  }
  const char* operator()(const Rebuilt& e) {
    d["function"] = e.function; d["cause"] = e.cause; d["at_ns"] = e.at_ns; return "Rebuilt";
  }
  const char* operator()(const Node& e) { d["id"] = e.id; d["kind"] = e.kind; d["at_ns"] = e.at_ns; return "Node"; }
  const char* operator()(const Moved& e) {
    d["node"] = e.node; d["from"] = e.from; d["to"] = e.to; d["at_ns"] = e.at_ns; return "Moved";
  }
  const char* operator()(const Cores& e) { d["used"] = e.used; d["total"] = e.total; d["at_ns"] = e.at_ns; return "Cores"; }
  const char* operator()(const Functions& e) { d["count"] = e.count; d["at_ns"] = e.at_ns; return "Functions"; }
  const char* operator()(const Unlisted& e) { d["count"] = e.count; d["at_ns"] = e.at_ns; return "Unlisted"; }
};

}  // namespace

std::uint64_t at_ns(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A negative count cast straight to unsigned would wrap to a huge stamp, so times before the
  // epoch become 0.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::uint64_t now_ns() { return at_ns(std::chrono::system_clock::now()); }

FlurnEvent FlurnEvent::started(std::string step) { return {Started{std::move(step), now_ns()}}; }
FlurnEvent FlurnEvent::progress(std::string step, std::uint64_t value) {
  return {Progress{std::move(step), value, now_ns()}};
}
FlurnEvent FlurnEvent::ended(std::string step) { return {Ended{std::move(step), now_ns()}}; }
FlurnEvent FlurnEvent::crate_state(std::string name, std::string state) {
  return {Crate{std::move(name), std::move(state), now_ns()}};
}
FlurnEvent FlurnEvent::critical(std::vector<std::string> path, std::uint64_t length) {
  return {Critical{std::move(path), length, now_ns()}};
}

hoardel::Result<std::string> event_json(const FlurnEvent& e) {
  Json data = Json::object();
  const char* name = std::visit(ToJson{data}, e.value);
  Json line = Json::object();
  line["event"] = name;
  line["data"] = std::move(data);
  try {
    // Text is checked here, not when it is stored: dump throws on invalid UTF-8, which is why only
    // this call sits in the try block.
    return line.dump();
  } catch (const nlohmann::json::exception& x) {
    return hoardel::fail("serialize event", {x.what()});
  }
}

}  // namespace forgewen::event
