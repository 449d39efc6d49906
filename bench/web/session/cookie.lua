-- A fresh well-formed session identifier per request: every request reads a missing record
-- (one GET) and stores version 1 (one EVAL), with no two requests meeting on one session.
math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))
request = function()
  local t = {}
  for i = 1, 32 do t[i] = string.format("%x", math.random(0, 15)) end
  return wrk.format("GET", "/", { ["Cookie"] = "TAVIK_SESSION_ID=" .. table.concat(t) })
end
