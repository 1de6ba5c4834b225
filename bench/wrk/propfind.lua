-- PROPFIND allprop of the path given on the wrk command line; the Depth
-- header comes from BENCH_DEPTH (0 or 1).
local here = debug.getinfo(1, "S").source:sub(2):match("(.*/)") or "./"
dofile(here .. "report.lua")

wrk.method = "PROPFIND"
wrk.headers["Depth"] = os.getenv("BENCH_DEPTH") or "0"
wrk.headers["Content-Type"] = 'application/xml; charset="utf-8"'
wrk.body = '<?xml version="1.0" encoding="utf-8"?>' ..
  '<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
