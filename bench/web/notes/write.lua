-- The notes soak: one request in ten posts a new note (the form of the home page), the others
-- read the home page. Posts are answered 303.
math.randomseed(os.time())
local n = 0
request = function()
  n = n + 1
  if math.random(10) == 1 then
    local body = "topic=soak" .. (n % 20) .. "&body=not+" .. n .. "+%3Cb%3E"
    return wrk.format("POST", "/notes", {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
  end
  return wrk.format("GET", "/")
end
