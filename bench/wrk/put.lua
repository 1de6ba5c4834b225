-- PUT of a BENCH_SIZE-byte body (default 4 KiB) under a new name each time,
-- into the folder given on the wrk command line (its path ends in "/"): each
-- thread writes t<thread>-<n>.bin with its own counter, so no two requests
-- of a run name the same file.
local here = debug.getinfo(1, "S").source:sub(2):match("(.*/)") or "./"
dofile(here .. "report.lua")

local size = tonumber(os.getenv("BENCH_SIZE") or "4096")
local body = string.rep("0123456789abcdef", math.floor(size / 16)) ..
  string.rep("x", size % 16)
local n = 0

function request()
  n = n + 1
  return wrk.format("PUT", wrk.path .. "t" .. id .. "-" .. n .. ".bin", nil, body)
end
