-- wrk script of bench/fastcgi_load.sh: bench/load.lua (every response
-- checked byte for byte against the direct runs), with one mode more:
--   wrk ... -s bench/fastcgi_load.lua URL -- EXPECTED_DIR get|post [floor]
-- "get" sends GETs alone (the form); "post" and "floor" are load.lua's.
-- BENCH_THINK_MS in the environment makes each connection wait that many
-- milliseconds after a response before its next request (fastcgi_load.sh
-- --think-ms): the same offered load for every target.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "load.lua")

local think = tonumber(os.getenv("BENCH_THINK_MS") or "")
if think and think > 0 then
  function delay() return think end
end

local post_request = request
function request()
  if mode ~= "get" then return post_request() end
  awaited["GET"] = (awaited["GET"] or 0) + 1
  return wrk.format("GET", wrk.path)
end
