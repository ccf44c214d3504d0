-- wrk script: each request posts a distinct 1 KiB paste as the agent whose
-- token is in QL_TOKEN, and counts answers other than 200.
local token = os.getenv("QL_TOKEN") or ""
-- Distinct across rounds too: a repeated text answers as already stored.
local run = os.getenv("QL_RUN") or tostring(os.time())
local threads = {}
local counter = 0
errors = 0

function setup(thread)
  table.insert(threads, thread)
  thread:set("tid", #threads)
end

function request()
  counter = counter + 1
  local content = string.format("bench paste %s-%d-%d ", run, tid, counter)
  content = content .. string.rep("x", 1024 - #content)
  return wrk.format("POST", "/paste", {
    ["Content-Type"] = "application/json",
    ["Authorization"] = "Bearer " .. token,
  }, '{"content":"' .. content .. '"}')
end

function response(status)
  if status ~= 200 then errors = errors + 1 end
end

function done(summary)
  local failed = 0
  for _, t in ipairs(threads) do failed = failed + t:get("errors") end
  io.write(string.format("pastes/s %.1f\n", summary.requests / (summary.duration / 1e6)))
  io.write(string.format("non-200 %d\n", failed))
end
