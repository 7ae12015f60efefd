-- Spreads requests over 50000 client addresses (the server trusts x-forwarded-for in the benchmark)
-- so that the per-address rate limit does not answer most of them; adds the bearer token from
-- BENCH_TOKEN and the origin from BENCH_ORIGIN when set; BENCH_METHOD overrides the method.
local counter = 0
local token = os.getenv("BENCH_TOKEN")
local origin = os.getenv("BENCH_ORIGIN")
local method = os.getenv("BENCH_METHOD")

function init(args)
  math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16) % 100000)
  counter = math.random(0, 49999)
end

function request()
  counter = (counter + 1) % 50000
  local headers = {
    ["x-forwarded-for"] = string.format("10.%d.%d.1", math.floor(counter / 250), counter % 250),
  }
  if token and token ~= "" then headers["authorization"] = "Bearer " .. token end
  if origin and origin ~= "" then
    headers["origin"] = origin
    headers["access-control-request-method"] = "GET"
  end
  return wrk.format(method, nil, headers)
end
