// One plug-in action as the plug-in route runs it, its answer as JSON (an
// error answer fails the calling test and reads as null).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "server/tiles/plugin.hpp"

namespace quillory::testing {

inline nlohmann::json call_plugin(quillory::plugin::Plugin& plugin, std::map<std::string, std::string> params,
                                  const std::string& content, const std::string& id = "p1") {
  quillory::plugin::PluginInput in;
  in.id = id;
  in.content = content;
  in.params = std::move(params);
  auto r = plugin.execute(in);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? nlohmann::json(*r) : nlohmann::json();
}

}  // namespace quillory::testing
