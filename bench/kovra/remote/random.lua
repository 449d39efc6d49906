-- Each request names a random row (ROWS in the environment) under PREFIX (/k or /p).
math.randomseed(os.time())
local rows = tonumber(os.getenv("ROWS"))
local prefix = os.getenv("PREFIX")
local kind = os.getenv("KIND")
local n = 0
request = function()
  n = n + 1
  if kind == "insert" then
    return wrk.format("GET", prefix .. "/insert?n=w" .. n)
  end
  return wrk.format("GET", prefix .. "/" .. kind .. "?id=" .. math.random(1, rows))
end
