-- The notes soak: one request in WRITE_EVERY (default 10; 0: none) posts a new note (the form of
-- the home page), the others read the home page. Posts are answered 303.
math.randomseed(os.time())
local every = tonumber(os.getenv("WRITE_EVERY") or "10")
local n = 0
request = function()
  n = n + 1
  if every > 0 and math.random(every) == 1 then
    local body = "topic=soak" .. (n % 20) .. "&body=not+" .. n .. "+%3Cb%3E"
    return wrk.format("POST", "/notes", {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
  end
  return wrk.format("GET", "/")
end
