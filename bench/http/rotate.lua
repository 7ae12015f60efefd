-- Spreads requests over BENCH_ADDRESSES (50000) client addresses, 10.0.0.0 upwards (the server
-- trusts x-forwarded-for in the benchmark), so that the per-address rate limits do not answer them:
-- each of the BENCH_THREADS (4) wrk threads walks the addresses in turn from its own share of the
-- range, so over a run every address is used about requests / addresses times. Adds the bearer
-- token from BENCH_TOKEN and the origin from BENCH_ORIGIN when set; BENCH_METHOD overrides the method.
local counter = 0
local addresses = tonumber(os.getenv("BENCH_ADDRESSES") or "50000")
local threads = tonumber(os.getenv("BENCH_THREADS") or "4")
local token = os.getenv("BENCH_TOKEN")
local origin = os.getenv("BENCH_ORIGIN")
local method = os.getenv("BENCH_METHOD")

local next_thread = 0
function setup(thread)
  thread:set("thread_index", next_thread)
  next_thread = next_thread + 1
end

function init(args)
  counter = math.floor((thread_index or 0) * addresses / threads) % addresses
end

function request()
  counter = (counter + 1) % addresses
  local headers = {
    ["x-forwarded-for"] = string.format("10.%d.%d.%d", math.floor(counter / 65536) % 256,
                                        math.floor(counter / 256) % 256, counter % 256),
  }
  if token and token ~= "" then headers["authorization"] = "Bearer " .. token end
  if origin and origin ~= "" then
    headers["origin"] = origin
    headers["access-control-request-method"] = "GET"
  end
  return wrk.format(method, nil, headers)
end
