-- wrk: POST the questions of QUESTIONS (separated by |) to the query endpoint in turn.
local questions = {}
for q in string.gmatch(os.getenv("QUESTIONS") or "", "[^|]+") do table.insert(questions, q) end
local i = 0
request = function()
  i = i % #questions + 1
  return wrk.format("POST", nil, {["Content-Type"] = "application/json"}, '{"text": "' .. questions[i] .. '"}')
end
