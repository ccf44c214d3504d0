/*
 * Turns a report into a JSON tree: convert builds the object, using list for each array and
 * counts_json for the totals, and report_json wraps it so that an exception becomes an error
 * object.
 */
#include "tessoran/compose/report.hpp"

namespace tessoran::compose {
namespace {

using nlohmann::json;

json counts_json(const Counts& c) {
  return {{"tiles", c.tiles}, {"nix", c.nix},         {"rust", c.rust},
          {"vendor", c.vendor}, {"diagnostics", c.diagnostics}, {"errors", c.errors}};
}

template <class T, class F>
json list(const std::vector<T>& items, F each) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json a = json::array();
  for (const T& item : items) a.push_back(each(item));
  return a;
}

json convert(const Report& r) {
  json j = json::object();
  j["protocol"] = r.protocol;
  j["name"] = r.name;
  j["ok"] = r.ok;
  j["counts"] = counts_json(r.counts);
  j["tiles"] = list(r.tiles, [](const TileReport& t) {
    return json{{"name", t.name}, {"rendered", t.rendered}, {"bytes", t.bytes}};
  });
  j["nix"] = list(r.nix, [](const NixReport& n) {
    return json{{"name", n.name}, {"parsed", n.parsed}, {"ast_nodes", n.ast_nodes}, {"errors", n.errors}};
  });
  j["rust"] = list(r.rust, [](const RustReport& c) {
    return json{{"krate", c.krate}, {"edition", c.edition}, {"deps", c.deps}, {"artifacts", c.artifacts}};
  });
  j["vendor"] = list(r.vendor, [](const VendorReport& v) {
    return json{{"module", v.module}, {"source", v.source}, {"delegate", v.delegate}};
  });
  j["plan"] = list(r.plan, [](const Step& s) {
    json o = {{"step", s.step}, {"backend", s.backend}, {"kind", s.kind}, {"detail", s.detail}};
    if (s.endpoint) o["endpoint"] = *s.endpoint;
    return o;
  });
  j["diagnostics"] = list(r.diagnostics, [](const Diag& d) {
    json o = {{"level", d.level}, {"at", d.at}, {"message", d.message}};
    // Position keys are written as a pair, so a reader that finds "line" can count on "column".
    if (d.line && d.column) {
      o["line"] = *d.line;
      o["column"] = *d.column;
    }
    return o;
  });
  j["artifacts"] = list(r.artifacts, [](const Artifact& a) { return json{{"path", a.path}, {"content", a.content}}; });
  j["fragment"] = r.fragment;
  return j;
}

}  // namespace

// The trial dump throws on text that is not valid UTF-8, and its output is discarded. This costs
// one extra serialization per report.
json report_json(const Report& report) {
  try {
    json j = convert(report);
    // Texts that are not UTF-8 fail only when written: fail here instead.
    (void)j.dump();
    return j;
  } catch (const std::exception& e) {
    // Keeps the "ok" key of a normal report, so a caller can test the same field in both cases.
    return {{"error", e.what()}, {"ok", false}};
  }
}

}  // namespace tessoran::compose
