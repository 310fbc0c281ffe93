-- Hashes.CRC32 against Python's zlib.crc32.
local function check(actual, expected, what)
  if actual ~= expected then
    error(what .. ": got " .. tostring(actual) .. ", expected " .. tostring(expected), 2)
  end
end

local cases = {
  {0, "123456789", 3421780262, "check value"},
  {0, "hello world", 222957957, "one piece"},
  {Hashes.CRC32(0, "hello "), "world", 222957957, "continued"},
  {-1, "abc", 899311407, "initial -1 is 0xFFFFFFFF"},
  {4294967296 + 5, "abc", 899311407, "initial beyond 32 bits saturates"},
  {5, "", 5, "empty text keeps the initial value"},
  {5, nil, 5, "nil text counts as empty"},
  {0, "ab\0cd", 2659403885, "stops at the first zero byte"},
  {"0", "ab", 2659403885, "numeric text as initial value"},
}
for _, case in ipairs(cases) do
  check(Hashes.CRC32(case[1], case[2]), case[3], case[4])
end

local ok, message = pcall(Hashes.CRC32, 0)
check(ok, false, "missing text")
check(message, "error in function 'CRC32'.\n     argument #2 is '[no object]'; 'string' expected.\n",
      "missing text message")
ok, message = pcall(Hashes.CRC32, nil, "x")
check(message, "error in function 'CRC32'.\n     argument #1 is 'nil'; 'number' expected.\n",
      "nil initial value message")
