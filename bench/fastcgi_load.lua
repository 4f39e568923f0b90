-- wrk script of bench/fastcgi_load.sh: bench/load.lua (every response
-- checked byte for byte against the direct runs), with one mode more:
--   wrk ... -s bench/fastcgi_load.lua URL -- EXPECTED_DIR get|post [floor]
-- "get" sends GETs alone (the form); "post" and "floor" are load.lua's.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "load.lua")

local post_request = request
function request()
  if mode ~= "get" then return post_request() end
  awaited["GET"] = (awaited["GET"] or 0) + 1
  return wrk.format("GET", wrk.path)
end
