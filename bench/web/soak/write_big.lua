-- The notes soak with large notes: one request in WRITE_EVERY (default 10; 0: none) posts a note
-- of BODY_BYTES (default 1500) characters, the others read the home page. A few notes fill a
-- page, so the database grows past Kovra's page cache within a minute instead of an hour.
math.randomseed(os.time())
local every = tonumber(os.getenv("WRITE_EVERY") or "10")
local size = tonumber(os.getenv("BODY_BYTES") or "1500")
local filler = string.rep("x", size)
local n = 0
request = function()
  n = n + 1
  if every > 0 and math.random(every) == 1 then
    local body = "topic=soak" .. (n % 20) .. "&body=" .. n .. filler:sub(#tostring(n) + 1)
    return wrk.format("POST", "/notes", {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
  end
  return wrk.format("GET", "/")
end
