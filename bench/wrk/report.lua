-- Shared by every workload script: counts each answer outside 2xx per thread
-- (wrk itself only counts statuses above 399) and prints one machine-readable
-- line at the end that the runner parses. A script may also count, per
-- thread, "cycles" (units of work made of several requests) and "wrong"
-- (answers with a 2xx status that still miss what they must carry).

local threads = {}

-- With BENCH_AUTH set (an Authorization value), every request carries it.
auth = os.getenv("BENCH_AUTH")
if auth then wrk.headers["Authorization"] = auth end

function setup(thread)
  table.insert(threads, thread)
  -- Scripts that spread names over threads tell them apart by this number.
  thread:set("id", #threads - 1)
end

function init(args)
  non2xx = 0
  badstatus = 0
  cycles = 0
  wrong = 0
end

function response(status, headers, body)
  if status < 200 or status > 299 then
    non2xx = non2xx + 1
    badstatus = status
  end
end

function done(summary, latency, requests)
  local bad, last, cyc, wro = 0, 0, 0, 0
  for _, t in ipairs(threads) do
    bad = bad + t:get("non2xx")
    local s = t:get("badstatus")
    if s ~= 0 then last = s end
    cyc = cyc + (t:get("cycles") or 0)
    wro = wro + (t:get("wrong") or 0)
  end
  local e = summary.errors
  io.write(string.format(
    'BENCH {"requests":%d,"duration_us":%d,"bytes":%d,"non2xx":%d,' ..
    '"last_bad_status":%d,"connect":%d,"read":%d,"write":%d,"timeout":%d,' ..
    '"cycles":%d,"wrong":%d,"threads":%d,' ..
    '"p50_us":%d,"p99_us":%d,"max_us":%d}\n',
    summary.requests, summary.duration, summary.bytes, bad, last,
    e.connect, e.read, e.write, e.timeout, cyc, wro, #threads,
    latency:percentile(50), latency:percentile(99), latency.max))
end
