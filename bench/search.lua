-- wrk: POST the request bodies of the file BODIES (one JSON body a line) in turn, in file
-- order. With THREADS threads, each starts at its own share of the list, so that two
-- threads do not ask the same question at the same moment.
local bodies = {}
for line in io.lines(os.getenv("BODIES")) do
  if line ~= "" then table.insert(bodies, line) end
end

local next_id = 0
function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
end

local i = 0
function init(args)
  local threads = tonumber(os.getenv("THREADS") or "1")
  i = math.floor((id or 0) * #bodies / threads)
end

local headers = {["Content-Type"] = "application/json"}
function request()
  i = i % #bodies + 1
  return wrk.format("POST", nil, headers, bodies[i])
end
