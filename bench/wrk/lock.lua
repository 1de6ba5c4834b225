-- LOCK then UNLOCK, one cycle after the other, of distinct files of the
-- folder given on the wrk command line. Run with as many threads as
-- connections: each thread then has one connection, so every answer is the
-- answer to the request it sent last, and its UNLOCK names the path and
-- token of its own LOCK.
--
-- The files are f<index>.txt with the index written with BENCH_WIDTH digits;
-- a run uses the indices BENCH_FIRST .. BENCH_FIRST + BENCH_SPAN - 1, thread t
-- of T every T-th of them from the t-th on, so no two threads ever lock the
-- same file and a thread comes back to a file only after its UNLOCK.
-- A LOCK answered 2xx without a Lock-Token header counts as wrong; a cycle
-- is counted when its UNLOCK is answered 2xx.
local here = debug.getinfo(1, "S").source:sub(2):match("(.*/)") or "./"
dofile(here .. "report.lua")

local width = tonumber(os.getenv("BENCH_WIDTH") or "3")
local first = tonumber(os.getenv("BENCH_FIRST") or "0")
local span = tonumber(os.getenv("BENCH_SPAN") or "1000")
local lockinfo = '<?xml version="1.0" encoding="utf-8"?>' ..
  '<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>' ..
  '<D:locktype><D:write/></D:locktype><D:owner>bench</D:owner></D:lockinfo>'

local step, count = 0, 0
local path, token = nil, nil  -- the file last locked and its Lock-Token
local sent = nil              -- "LOCK" or "UNLOCK": what the answer is for

local nthreads = tonumber(os.getenv("BENCH_THREADS") or "1")

local base_init = init
function init(args)
  base_init(args)
  -- How many indices of the span fall to this thread.
  count = math.floor((span - 1 - id) / nthreads) + 1
end

local function header(headers, want)
  for k, v in pairs(headers) do
    if string.lower(k) == want then return v end
  end
  return nil
end

function request()
  if token then
    sent = "UNLOCK"
    local h = {["Lock-Token"] = token, ["Authorization"] = auth}
    token = nil
    return wrk.format("UNLOCK", path, h, nil)
  end
  local index = first + id + (step % count) * nthreads
  step = step + 1
  path = wrk.path .. string.format("f%0" .. width .. "d.txt", index)
  sent = "LOCK"
  return wrk.format("LOCK", path, {["Depth"] = "0", ["Timeout"] = "Second-60",
    ["Content-Type"] = 'application/xml; charset="utf-8"', ["Authorization"] = auth}, lockinfo)
end

local base_response = response
function response(status, headers, body)
  base_response(status, headers, body)
  if status < 200 or status > 299 then return end
  if sent == "LOCK" then
    token = header(headers, "lock-token")
    if not token then wrong = wrong + 1 end
  else
    cycles = cycles + 1
  end
end
