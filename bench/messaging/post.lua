-- POSTs one message per request to BENCH_PATH with the bearer token from BENCH_TOKEN, spreading the
-- requests over 50000 client addresses (the server trusts x-forwarded-for in the benchmark) so that
-- the per-address rate limit stays out of the way.
local counter = 0
local token = os.getenv("BENCH_TOKEN")
local path = os.getenv("BENCH_PATH")
local body = '{"content":"benchmark message with a little text in it","nonce":""}'

function init(args)
  math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16) % 100000)
  counter = math.random(0, 49999)
end

function request()
  counter = (counter + 1) % 50000
  local headers = {
    ["x-forwarded-for"] = string.format("10.%d.%d.1", math.floor(counter / 250), counter % 250),
    ["authorization"] = "Bearer " .. token,
    ["content-type"] = "application/json",
  }
  return wrk.format("POST", path, headers, body)
end
