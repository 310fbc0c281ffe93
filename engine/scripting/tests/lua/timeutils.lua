-- TimeUtils.GetTickCount: status, seconds and microseconds of the wall clock.
local function check(actual, expected, what)
  if actual ~= expected then
    error(what .. ": got " .. tostring(actual) .. ", expected " .. tostring(expected), 2)
  end
end

local before = os.time()
local status, seconds, microseconds = TimeUtils.GetTickCount(0, 0)
local after = os.time()
check(status, 0, "status")
-- os.time() reads the kernel's coarse clock, which may trail the precise one by a tick.
check(seconds >= before and seconds <= after + 1, true, "seconds between two os.time() readings")
check(microseconds >= 0 and microseconds < 1000000, true, "microseconds in range")
check(math.floor(microseconds), microseconds, "whole microseconds")
check(select("#", TimeUtils.GetTickCount("1", 2)), 3, "numeric text is a number")

local ok, message = pcall(TimeUtils.GetTickCount)
check(ok, false, "no arguments")
check(message, "error in function 'GetTickCount'.\n     argument #1 is '[no object]'; 'number' expected.\n",
      "no arguments message")
ok, message = pcall(TimeUtils.GetTickCount, 0, 0, 0)
check(message, "error in function 'GetTickCount'.\n     argument #3 is 'number'; '[no object]' expected.\n",
      "one argument too many")
