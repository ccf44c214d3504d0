/*
 * Answers a federated search request: run checks the query, commits a plan, spreads the planned
 * sources over threads, then asks the SPARQL source and hands everything to merge. The plan is
 * committed before any source runs, so its digest covers what was intended, and merge adds what
 * happened afterwards. run_sources returns only when its tasks have ended, so merge works on
 * finished outcomes and needs no lock. One table snapshot is held from planning to merging.
 */
#include "server/federated/omnisearch_api.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "lib/http/refusals.hpp"
#include "lib/text/text.hpp"
#include "server/federated/omnisearch_calls.hpp"
#include "server/federated/omnisearch_plan.hpp"
#include "server/federated/omnisearch_sparql.hpp"
#include "server/tiles/mount_table.hpp"
#include "server/tiles/tile_host.hpp"

namespace quillory::omnisearch {

namespace {

const char* kUsage = "/api/omnisearch?q=<query>&source=<optional,mount,names>&limit=50";

qy::http::Response refusal(const std::string& error) {
  return json_answer(400, {{"ok", false}, {"error", error}, {"usage", kUsage}, {"protocol", kProtocol}});
}

// Whole milliseconds, rounded down (1.9 ms gives 1). With the steady clock a change of the wall
// clock can't make the difference negative, which would wrap in the unsigned result.
std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

// Tie-breaker for the hit order. A hit without a string source yields an empty name, which sorts
// first, so an odd hit can't make the comparison throw.
std::string source_of(const nlohmann::json& hit) {
  if (!hit.is_object()) return {};
  auto it = hit.find("source");
  return it != hit.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One task per name, at most `concurrency` unfinished; outcomes by index.
std::vector<SourceOutcome> run_sources(const std::vector<std::string>& names, const std::string& query,
                                       const Table& table, const Options& o, bool session) {
  // Sized up front and not resized while threads run, so each task writes its own element without
  // taking mu.
  std::vector<SourceOutcome> outcomes(names.size());
  std::mutex mu;
  std::condition_variable cv;
  std::size_t in_flight = 0;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < names.size(); ++i) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return in_flight < o.concurrency; });
      ++in_flight;
    }
    // The process-wide place is taken before the thread exists, so requests
    // waiting for places hold no threads of their own beyond this one.
    auto slot = std::make_shared<SourceSlot>();
    // i and slot are captured by value because the loop moves on while the task runs. The rest is
    // by reference, which holds only because the threads are joined before this function returns.
    auto task = [&, i, slot]() mutable {
      outcomes[i] = search_source(names[i], query, table, o.max_pages, o.per_source, session);
      slot.reset();
      std::lock_guard lock(mu);
      --in_flight;
      cv.notify_all();
    };
    try {
      // Passes a copy, so task is still intact for the catch branch when no thread can be started.
      threads.emplace_back(task);
    } catch (const std::exception&) {
      task();  // no thread to be had: run it here
    }
  }
  for (auto& t : threads) t.join();
  return outcomes;
}

}  // namespace

// Empties its input as it goes: hits are moved out of the outcomes, while their counters and
// errors stay behind for the step marks. The digest carries a sha256: prefix in the stamps but
// stands bare in the answer.
nlohmann::json merge(RunInput in, const tile_mount::MountTable& table) {
  std::string plan_id = in.plan.contains("plan_id") && in.plan["plan_id"].is_string()
                            ? in.plan["plan_id"].get<std::string>()
                            : std::string();
  std::string commitment = "sha256:" + in.digest;
  std::uint64_t api_count = 0, html_count = 0;
  nlohmann::json errors = nlohmann::json::array();
  std::vector<nlohmann::json> mount_hits;
  std::sort(in.outcomes.begin(), in.outcomes.end(),
            [](const SourceOutcome& a, const SourceOutcome& b) { return a.source < b.source; });
  for (auto& o : in.outcomes) {
    bool api = o.mode == "api";
    (api ? api_count : html_count)++;
    for (const auto& e : o.errors) errors.push_back(e);
    const auto* m = table.find(o.source);
    // The estimate is the cost of the provider kind, plus max_pages when the source ended on HTML:
    // a kind cost of 2 with 3 pages gives 5. A source that isn't in the table starts from 1.
    std::uint64_t cost = m ? kind_cost(m->doc.provider.kind()) : 1;
    if (!api) cost += in.max_pages;
    nlohmann::json stamp = {{"plan_id", plan_id},
                            {"commitment", commitment},
                            {"step_id", (api ? "api:" : "html:") + o.source},
                            {"estimated_cost", cost},
                            {"actual_ms", o.elapsed_ms},
                            {"pages_fetched", o.pages_fetched},
                            {"executed", true}};
    for (auto& hit : o.results) {
      // Only objects can take the stamp, as nlohmann's operator[] with a key throws on a string or
      // number. Other hits pass through unstamped.
      if (hit.is_object()) hit["cost_plan"] = stamp;
      mount_hits.push_back(std::move(hit));
    }
  }
  // Highest score first, then source name: b at 2.0, a at 1.0 and a at 2.0 come out as a 2.0, b
  // 2.0, a 1.0. The sort is stable, so equal hits of one source keep their order.
  std::stable_sort(mount_hits.begin(), mount_hits.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    double sa = score_of(a), sb = score_of(b);
    if (sa != sb) return sa > sb;
    return source_of(a) < source_of(b);
  });

  std::vector<nlohmann::json> sparql_hits;
  if (in.sparql) {
    nlohmann::json stamp = {{"plan_id", plan_id},   {"commitment", commitment}, {"step_id", "sparql:letta"},
                            {"estimated_cost", kSparqlCost}, {"actual_ms", in.sparql->elapsed_ms},
                            {"executed", true}};
    for (auto& hit : in.sparql->results) {
      if (hit.is_object()) hit["cost_plan"] = stamp;
      sparql_hits.push_back(std::move(hit));
    }
  }

  // Step marks.
  std::map<std::string, const SourceOutcome*> by_step;
  for (const auto& o : in.outcomes) {
    // Entered under both step names, since a plan may hold an api and an html step for one source.
    // The pointers stay valid because in.outcomes keeps its size and order from here on.
    by_step.emplace("api:" + o.source, &o);
    by_step.emplace("html:" + o.source, &o);
  }
  auto& steps = in.plan["steps"];
  if (steps.is_array()) {
    for (auto& step : steps) {
      if (!step.is_object() || !step.contains("id") || !step["id"].is_string()) continue;
      const std::string id = step["id"].get<std::string>();
      auto it = by_step.find(id);
      if (it == by_step.end()) continue;
      const SourceOutcome& o = *it->second;
      bool api_step = id.starts_with("api:");
      bool api = o.mode == "api";
      if (api_step) {
        // If the source ended on HTML, its api step becomes fallback with 0 ms and the html step
        // carries the time. If it ended in api mode, the html step is not_needed with 0 ms. The
        // time is thus booked on one of the two.
        step["status"] = api ? "executed" : "fallback";
        step["actual_ms"] = api ? o.elapsed_ms : 0;
      } else {
        step["status"] = api ? "not_needed" : "executed";
        step["actual_ms"] = api ? 0 : o.elapsed_ms;
      }
      step["mode"] = o.mode;
      step["api_status"] = o.api_status ? nlohmann::json(*o.api_status) : nlohmann::json(nullptr);
      step["api_implemented"] = o.api_implemented;
      step["pages_fetched"] = o.pages_fetched;
      step["error_count"] = static_cast<std::uint64_t>(o.errors.size());
    }
  }
  auto select = std::find_if(steps.begin(), steps.end(), [](const nlohmann::json& s) {
    return s.is_object() && s.value("id", nlohmann::json()).is_string() && s["id"] == "sparql:letta";
  });
  if (select != steps.end() && in.sparql) {
    (*select)["status"] = in.sparql->error ? "failed" : "executed";
    (*select)["actual_ms"] = in.sparql->elapsed_ms;
    (*select)["result_count"] = static_cast<std::uint64_t>(in.sparql->results.size());
    (*select)["error"] = in.sparql->error ? nlohmann::json(*in.sparql->error) : nlohmann::json(nullptr);
  }
  in.plan["executed"] = true;
  in.plan["actual_ms"] = in.run_ms;
  in.plan["sources_api"] = api_count;
  in.plan["sources_html"] = html_count;
  in.plan["source_errors"] = std::move(errors);

  // Mount hits come before SPARQL hits whatever the scores, so the limit cuts SPARQL hits first:
  // with a limit of 50, 48 mount hits and 5 SPARQL hits give a total_before_limit of 53 and lose 3
  // SPARQL hits.
  std::vector<nlohmann::json> hits = std::move(mount_hits);
  for (auto& h : sparql_hits) hits.push_back(std::move(h));
  std::uint64_t before = hits.size();
  if (hits.size() > in.limit) hits.resize(in.limit);

  nlohmann::json answer = nlohmann::json::object();
  answer["ok"] = true;
  answer["protocol"] = std::string(kProtocol);
  answer["query"] = in.plan.value("query", std::string());
  answer["total"] = static_cast<std::uint64_t>(hits.size());
  answer["total_before_limit"] = before;
  answer["limit"] = in.limit;
  answer["per_source"] = in.per_source;
  answer["sources_total"] = in.plan.contains("sources") && in.plan["sources"].is_array()
                                ? static_cast<std::uint64_t>(in.plan["sources"].size())
                                : 0;
  answer["sources_api"] = api_count;
  answer["sources_html_fallback"] = html_count;
  answer["sparql"] = {{"enabled", in.include_sparql},
                      {"endpoint", sparql_endpoint()},
                      {"error", in.sparql && in.sparql->error ? nlohmann::json(*in.sparql->error)
                                                              : nlohmann::json(nullptr)},
                      {"ms", in.sparql ? in.sparql->elapsed_ms : 0}};
  answer["plan"] = std::move(in.plan);
  answer["commitment"] = in.digest;
  answer["results"] = std::move(hits);
  return answer;
}

qy::http::Response run(const QueryMap& query, Table table, bool caller_session) {
  auto q = query.find("q");
  std::string trimmed = q == query.end() ? std::string() : std::string(qy::text::trim(q->second));
  if (trimmed.empty()) return refusal("missing query parameter: q");
  // Counted in bytes after trimming, so a query in a multi-byte script reaches the limit with
  // fewer characters.
  if (trimmed.size() > kMaxQueryBytes) return refusal("query longer than 4096 bytes");
  auto read = read_options(query, trimmed);
  if (!read) return qy::http::refusal::query_deserialize(read.error());
  const Options& o = *read;
  auto built = build_plan(o, *table);
  auto [plan, digest] = commit_plan(std::move(built.plan));
  if (o.plan_only)
    return json_answer(200, {{"ok", true},
                             {"protocol", kProtocol},
                             {"query", o.query},
                             {"plan", std::move(plan)},
                             {"commitment", digest}});
  auto start = std::chrono::steady_clock::now();
  RunInput in;
  in.outcomes = run_sources(built.sources, o.query, table, o, caller_session);
  // Starts only after the mount sources have ended, so its time adds to theirs in run_ms.
  if (o.include_sparql) in.sparql = search_sparql(o.query);
  in.plan = std::move(plan);
  in.digest = digest;
  in.limit = o.limit;
  in.per_source = o.per_source;
  in.max_pages = o.max_pages;
  in.include_sparql = o.include_sparql;
  in.run_ms = ms_since(start);
  return json_answer(200, merge(std::move(in), *table));
}

qy::http::Response api(const QueryMap& query, tile_host::TileHost& host, bool caller_session) {
  return run(query, host.get(), caller_session);
}

}  // namespace quillory::omnisearch
