-- Every request asks for one of the 5,000 groups at random.
math.randomseed(os.time())
request = function()
  return wrk.format("GET", "/?g=" .. math.random(1, 5000))
end
