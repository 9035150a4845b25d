-- Counts, per wrk thread, the answers whose status is 200 and whose body is
-- byte for byte the file given after "--", and prints both counts at the
-- end ("checked: N right, N wrong"), so a fast wrong answer shows.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  local f = assert(io.open(args[1], "rb"))
  expected = f:read("*a")
  f:close()
  right, wrong = 0, 0
end

function response(status, headers, body)
  if status == 200 and body == expected then
    right = right + 1
  else
    wrong = wrong + 1
  end
end

function done(summary, latency, requests)
  local r, w = 0, 0
  for _, thread in ipairs(threads) do
    r = r + thread:get("right")
    w = w + thread:get("wrong")
  end
  io.write(string.format("checked: %d right, %d wrong\n", r, w))
end
