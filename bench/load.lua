-- wrk script of bench/load.sh: requests to the hours query, every response
-- checked byte for byte.
--   wrk ... -s bench/load.lua URL -- EXPECTED_DIR MODE [floor]
-- EXPECTED_DIR holds ids (one student ID a line), GET.body (the form) and
-- ID.body for each ID: the bodies that direct runs of the program gave.
-- The first wrong response of each thread lands in EXPECTED_DIR/wrong-N.
-- MODE "mix" sends a quarter GET and the rest POST for random IDs; "post"
-- sends POSTs alone. With "floor" every POST asks for 123456, the one
-- report the floor program serves.
--
-- A thread serves several connections and wrk does not say which request a
-- response answers, so each thread counts the pages it has asked for and not
-- yet received; a response is right when its body is one of those pages.

local threads = {}
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("thread_number", counter)
  table.insert(threads, thread)
end

local function ReadAll(path)
  local file = assert(io.open(path, "rb"))
  local text = file:read("*a")
  file:close()
  return text
end

function init(args)
  local dir = args[1]
  wrong_file = dir .. "/wrong-" .. (thread_number or 0)
  mode = args[2] or "mix"
  local floor = args[3] == "floor"
  ids = {}
  for line in io.lines(dir .. "/ids") do
    table.insert(ids, line)
  end
  -- Pages are told apart by their bytes: students with the same page (the
  -- notices) share one key.
  key_of_body = {}
  key_of_id = {}
  key_of_body[ReadAll(dir .. "/GET.body")] = "GET"
  for _, id in ipairs(ids) do
    local body = ReadAll(dir .. "/" .. id .. ".body")
    key_of_body[body] = key_of_body[body] or id
    key_of_id[id] = key_of_body[body]
  end
  if floor then ids = { "123456" } end
  awaited = {}
  checked = 0
  wrong = 0
  math.randomseed(1000 + (thread_number or 0))
  form_headers = { ["Content-Type"] = "application/x-www-form-urlencoded" }
end

function request()
  local key, text
  if mode == "mix" and math.random() < 0.25 then
    key = "GET"
    text = wrk.format("GET", wrk.path)
  else
    local id = ids[math.random(#ids)]
    key = key_of_id[id]
    text = wrk.format("POST", wrk.path, form_headers, "Matricula=" .. id)
  end
  awaited[key] = (awaited[key] or 0) + 1
  return text
end

function response(status, headers, body)
  checked = checked + 1
  local key = key_of_body[body]
  if status == 200 and key and (awaited[key] or 0) > 0 then
    awaited[key] = awaited[key] - 1
  else
    wrong = wrong + 1
    -- The first wrong response of each thread is kept, for the message of
    -- whoever runs this to show.
    if wrong == 1 then
      local file = io.open(wrong_file, "wb")
      if file then
        file:write("status ", status, "\n", body)
        file:close()
      end
    end
  end
end

function done(summary, latency, requests)
  local all_checked, all_wrong = 0, 0
  for _, thread in ipairs(threads) do
    all_checked = all_checked + thread:get("checked")
    all_wrong = all_wrong + thread:get("wrong")
  end
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d seconds=%.2f rps=%.0f p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f " ..
    "max_ms=%.2f non2xx=%d socket_errors=%d timeouts=%d checked=%d wrong=%d\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(90) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000, e.status,
    e.connect + e.read + e.write, e.timeout, all_checked, all_wrong))
end
