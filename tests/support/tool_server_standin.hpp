// A stand-in of the lean-ctx tool server on a free 127.0.0.1 port: it reads
// each JSON-RPC request POSTed to "/mcp" and answers "initialize",
// "tools/list" and "tools/call" (other methods get error -32601). The answer
// travels as plain JSON, as chunked JSON or as an event stream, optionally
// one byte at a time with a pause between bytes; a method can also be given
// a raw answer of its own (any bytes: another status, a cut body, …).
// Header-only, on ScriptPeer; each connection is served on its own thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "tests/support/scripted_peer.hpp"

namespace qy::testing {

class ToolServerStandin {
 public:
  enum class Framing { json, chunked, event_stream };
  // The answer members of a tools/call ({"result": …} or {"error": …}) for
  // its params.
  using CallFn = std::function<nlohmann::json(const nlohmann::json& params)>;

  ToolServerStandin() : peer_([this](const std::string& request) { return answer(request); }) {}

  std::uint16_t port() const { return peer_.port(); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(peer_.port()); }

  void set_tools(nlohmann::json tools) { with_lock([&] { tools_ = std::move(tools); }); }
  void set_call(CallFn fn) { with_lock([&] { call_ = std::move(fn); }); }
  void set_framing(Framing f) { with_lock([&] { framing_ = f; }); }
  // Every answer's bytes leave one at a time, this far apart (0: at once).
  void set_trickle(std::chrono::milliseconds pause) { with_lock([&] { trickle_ = pause; }); }
  // The whole answer to one method, as bytes on the wire.
  void set_raw(const std::string& method, std::string bytes) { with_lock([&] { raw_[method] = std::move(bytes); }); }
  void clear_raw(const std::string& method) { with_lock([&] { raw_.erase(method); }); }

  // The raw requests, and their JSON-RPC bodies as read.
  std::vector<std::string> requests() const { return peer_.requests(); }
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : peer_.requests()) out.push_back(body_of(r));
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.is_object() && c.contains("method") ? c["method"].get<std::string>() : "");
    return out;
  }

  static nlohmann::json initialize_result() {
    return nlohmann::json::parse(
        R"({"capabilities":{"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"lean-ctx","version":"2.4.1"}})");
  }

 private:
  template <class F>
  void with_lock(F f) {
    std::lock_guard lock(mu_);
    f();
  }

  static nlohmann::json body_of(const std::string& request) {
    auto at = request.find("\r\n\r\n");
    if (at == std::string::npos) return nullptr;
    auto v = qy::json::parse(request.substr(at + 4));
    return v ? *v : nlohmann::json();
  }

  ScriptPeer::Script answer(const std::string& request) {
    nlohmann::json rpc = body_of(request);
    std::string method = rpc.is_object() && rpc.contains("method") && rpc["method"].is_string() ? rpc["method"].get<std::string>() : "";
    nlohmann::json params = rpc.is_object() && rpc.contains("params") ? rpc["params"] : nlohmann::json();
    std::lock_guard lock(mu_);
    std::string bytes;
    if (auto raw = raw_.find(method); raw != raw_.end()) {
      bytes = raw->second;
    } else {
      nlohmann::json reply = nlohmann::json::object();
      if (method == "initialize") {
        reply["result"] = initialize_result();
      } else if (method == "tools/list") {
        reply["result"] = {{"tools", tools_}};
      } else if (method == "tools/call") {
        reply = call_ ? call_(params) : echo(params);
      } else {
        reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
      }
      reply["id"] = 1;
      reply["jsonrpc"] = "2.0";
      bytes = frame(qy::json::dump(reply));
    }
    if (trickle_.count() == 0) return ScriptPeer::Script{{{bytes}}};
    ScriptPeer::Script s;
    for (char c : bytes) s.steps.push_back({std::string(1, c), trickle_});
    return s;
  }

  static nlohmann::json echo(const nlohmann::json& params) {
    std::string text = "called " + (params.contains("name") ? params["name"].dump() : std::string("?")) + " with " +
                       (params.contains("arguments") ? params["arguments"].dump() : std::string("nothing"));
    return {{"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
  }

  std::string frame(const std::string& json) const {
    switch (framing_) {
      case Framing::json:
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
               "\r\n\r\n" + json;
      case Framing::chunked: {
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < json.size(); at += 7) {
          std::string part = json.substr(at, 7);
          char size[16];
          std::snprintf(size, sizeof size, "%zX", part.size());
          out += std::string(size) + "\r\n" + part + "\r\n";
        }
        return out + "0\r\n\r\n";
      }
      case Framing::event_stream: {
        std::string body = "event: message\ndata: " + json + "\n\n";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
      }
    }
    return {};
  }

  mutable std::mutex mu_;
  nlohmann::json tools_ = nlohmann::json::array();
  CallFn call_;
  Framing framing_ = Framing::json;
  std::chrono::milliseconds trickle_{0};
  std::map<std::string, std::string> raw_;
  ScriptPeer peer_;  // last: its threads stop before the members above go
};

}  // namespace qy::testing
