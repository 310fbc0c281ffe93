-- md5.hash against digests computed with Python's hashlib.
local function check(actual, expected, what)
  if actual ~= expected then
    error(what .. ": got " .. tostring(actual) .. ", expected " .. tostring(expected), 2)
  end
end

local cases = {
  {"", "d41d8cd98f00b204e9800998ecf8427e"},
  {"abc", "900150983cd24fb0d6963f7d28e17f72"},
  {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  -- every byte counts, a zero byte included
  {"a\0b", "70350f6027bce3713f6b76473084309b"},
  {string.rep("x", 1000), "398533d48111e9f664b1f64cb10c4b63"},
  -- a number is hashed as its text
  {12, "c20ad4d76fe97759aa27a0c99bff6710"},
}
for i, case in ipairs(cases) do
  check(md5.hash(case[1]), case[2], "case " .. i)
end

local ok, message = pcall(function() local digest = md5.hash() return digest end)
check(ok, false, "no argument")
message = message:gsub("^[^:]*:%d+: ", "")
check(message, "bad argument #1 to 'hash' (string expected, got no value)", "no argument text")
ok, message = pcall(function() local digest = md5.hash({}) return digest end)
message = message:gsub("^[^:]*:%d+: ", "")
check(message, "bad argument #1 to 'hash' (string expected, got table)", "table argument text")
