-- IpUtils and the address records; expected values from Python's ipaddress.
local function check(actual, expected, what)
  if actual ~= expected then
    error(what .. ": got " .. tostring(actual) .. ", expected " .. tostring(expected), 2)
  end
end

local function v4(p1, p2, p3, p4, mask)
  local a = IpUtils.create_ip_v4()
  a.p1, a.p2, a.p3, a.p4, a.mask = p1, p2, p3, p4, mask or 0
  return a
end

local function v6(text)
  local a = IpUtils.create_ip_v6()
  check(IpUtils.extract_ip_address(text, a), true, "extract " .. text)
  return a
end

check(ZAQ_IP_V4_LEN, 4, "ZAQ_IP_V4_LEN")
check(ZAQ_IP_V6_LEN, 16, "ZAQ_IP_V6_LEN")
check(IpUtils.FULLMATCH_IPV4_MASK_SIZE, 0, "FULLMATCH")
check(IpUtils.CLASS_A_IP_V4_MASK_SIZE, 10, "CLASS_A")
check(IpUtils.CLASS_X_IP_V4_MASK_SIZE, 8, "CLASS_X")

-- a fresh record is zeroed
local zero = IpUtils.create_ip_v4()
check(zero.p1 + zero.p2 + zero.p3 + zero.p4 + zero.mask, 0, "create_ip_v4 zeroed")
check(IpUtils.create_ip_v6().p, "", "create_ip_v6 zeroed")

-- is_equal, IPv4: the larger mask, modulo 32, is shifted away
local equal_cases = {
  {v4(10, 1, 2, 3), v4(10, 1, 2, 200), false, "masks 0"},
  {v4(10, 1, 2, 3, 8), v4(10, 1, 2, 200), true, "first mask 8"},
  {v4(10, 1, 2, 3), v4(10, 1, 2, 200, 8), true, "second mask 8"},
  {v4(10, 1, 2, 3, 32), v4(10, 1, 2, 200), false, "mask 32 acts as 0"},
  {v4(10, 1, 2, 3, 40), v4(10, 1, 2, 200), true, "mask 40 acts as 8"},
  {v4(10, 1, 2, 3), v4(10, 1, 2, 3), true, "same address"},
  {v4(11, 1, 2, 3, 24), v4(10, 1, 2, 3), false, "differs above the mask"},
}
for _, case in ipairs(equal_cases) do
  check(IpUtils.is_equal(case[1], case[2]), case[3], "is_equal " .. case[4])
end
-- IPv6: all bytes, masks unused
local a6 = v6("2001:db8::1")
local b6 = v6("2001:db8::2")
b6.mask = 120
check(IpUtils.is_equal(a6, v6("2001:db8::1")), true, "is_equal v6 same")
check(IpUtils.is_equal(a6, b6), false, "is_equal v6 mask unused")

-- is_in_range
local low, high = v4(10, 0, 0, 0), v4(10, 0, 0, 255)
check(IpUtils.is_in_range(low, high, v4(10, 0, 0, 7)), true, "in range")
check(IpUtils.is_in_range(low, high, v4(10, 0, 0, 255)), true, "high end included")
check(IpUtils.is_in_range(low, high, v4(10, 0, 1, 0)), false, "above")
check(IpUtils.is_in_range(high, low, v4(10, 0, 0, 7)), false, "low above high")
check(IpUtils.is_in_range(high, low, high), false, "low above high, address high")
check(IpUtils.is_in_range(v6("2001:db8::"), v6("2001:db8::ff"), v6("2001:db8::10")), true, "v6 in range")
check(IpUtils.is_in_range(v6("2001:db8::"), v6("2001:db8::ff"), v6("2001:db9::")), false, "v6 above")

-- extract_ip_address: exact dotted quads; a failure leaves the record zeroed
local filled = v4(9, 9, 9, 9, 9)
check(IpUtils.extract_ip_address("192.0.2.33", filled), true, "dotted quad")
check(filled.p1 .. "." .. filled.p2 .. "." .. filled.p3 .. "." .. filled.p4 .. "/" .. filled.mask,
      "192.0.2.33/0", "dotted quad bytes")
for _, bad in ipairs({"010.0.0.1", "1.2.3", "1.2.3.256", "1.2.3.4.5", "", "a.b.c.d", "2001:db8::1"}) do
  local record = v4(9, 9, 9, 9, 9)
  check(IpUtils.extract_ip_address(bad, record), false, "bad v4 text " .. bad)
  check(record.p1 + record.p2 + record.p3 + record.p4 + record.mask, 0, "zeroed after " .. bad)
end
local record6 = v6("2001:db8::1")
record6.mask = 7
check(IpUtils.extract_ip_address("zz::", record6), false, "bad v6 text")
check(IpUtils.get_ipv6_byte(record6, 0) + record6.mask, 0, "v6 zeroed after failure")
check(IpUtils.extract_ip_address(nil, v4(1, 1, 1, 1)), false, "nil text")
local ok, message = pcall(IpUtils.extract_ip_address, "1.2.3.4", nil)
check(message, "error in function 'extract_ip_address'.\n     argument #2 is 'nil'; 'value' expected.\n",
      "nil record refused")

-- p: the bytes before the first zero byte
check(v6("2001:db8::1").p, "\32\1\13\184", "p of 2001:db8::1")
check(v6("::1").p, "", "p of ::1")
check(#v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").p, 16, "p is at most 16 bytes")
ok, message = pcall(function() a6.p = "abc" end)
check(message, "invalid type in variable assignment.\n     value is 'string'; 'table' expected.\n",
      "p assignment refused")
ok, message = pcall(function() a6.p = {} end)
check(ok, false, "p assignment of a table refused")

-- get_ipv6_byte: bytes of Python's packed form; outside 0..15 gives 0
local packed = {32, 1, 13, 184, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}
for i = 0, 15 do
  check(IpUtils.get_ipv6_byte(a6, i), packed[i + 1], "byte " .. i)
end
check(IpUtils.get_ipv6_byte(a6, 16), 0, "byte 16")
check(IpUtils.get_ipv6_byte(a6, -1), 0, "byte -1")
check(IpUtils.get_ipv6_byte(v6("::ffff:10.1.2.3"), 12), 10, "mapped v4 byte")

-- determine_mask_size: the top bit of the first byte
check(IpUtils.determine_mask_size(v4(127, 255, 255, 255)), 10, "class A")
check(IpUtils.determine_mask_size(v4(128, 0, 0, 0)), 8, "above class A")

-- reverse names (Python's reverse_pointer)
check(IpUtils.format_reverse_ipv4(v4(192, 0, 2, 1)), "1.2.0.192.in-addr.arpa", "reverse v4")
check(IpUtils.format_reverse_ipv6(a6),
      "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa", "reverse v6")

-- fields: numbers only; values keep their low eight bits
ok, message = pcall(function() zero.p1 = "x" end)
check(message, "invalid type in variable assignment.\n     value is 'string'; 'number' expected.\n",
      "byte field takes numbers")
zero.p2 = "7"
check(zero.p2, 7, "numeric text converts")
zero.p3 = 300
check(zero.p3, 255, "saturated to eight bits")

-- argument checks name the function and the position
local argument_cases = {
  {function() return IpUtils.is_equal(v4(1, 2, 3, 4), v4(1, 2, 3, 4), 5) end,
   "error in function 'is_equal'.\n     argument #3 is 'number'; '[no object]' expected.\n"},
  {function() return IpUtils.is_equal(nil, v4(1, 2, 3, 4)) end,
   "error in function 'is_equal'.\n     argument #1 is 'nil'; 'value' expected.\n"},
  -- mixed forms go to the IPv4 form, whose check reports
  {function() return IpUtils.is_equal(v4(1, 2, 3, 4), a6) end,
   "error in function 'is_equal'.\n     argument #2 is 'ZAQIP6Address'; 'ZAQIPAddress' expected.\n"},
  {function() return IpUtils.is_in_range(a6, a6, v4(1, 2, 3, 4)) end,
   "error in function 'is_in_range'.\n     argument #1 is 'ZAQIP6Address'; 'ZAQIPAddress' expected.\n"},
  -- a colon passes the module table first
  {function() return IpUtils:create_ip_v4() end,
   "error in function 'create_ip_v4'.\n     argument #1 is 'table'; '[no object]' expected.\n"},
  {function() return IpUtils:format_reverse_ipv4(v4(1, 2, 3, 4)) end,
   "error in function 'format_reverse_ipv4'.\n     argument #1 is 'table'; 'ZAQIPAddress' expected.\n"},
  {function() return IpUtils.get_ipv6_byte(a6) end,
   "error in function 'get_ipv6_byte'.\n     argument #2 is '[no object]'; 'number' expected.\n"},
  {function() return IpUtils.determine_mask_size(ZAQIPAddress) end,
   "error in function 'determine_mask_size'.\n     argument #1 is 'class ZAQIPAddress'; 'ZAQIPAddress' expected.\n"},
  {function() return ZAQIPAddress.p1 end, "invalid 'self' in accessing variable 'p1'"},
}
for i, case in ipairs(argument_cases) do
  ok, message = pcall(case[1])
  -- the position prefix of the calling line
  message = ok and message or message:gsub("^test:%d+: ", "")
  check(ok, false, "argument case " .. i .. " fails")
  check(message, case[2], "argument case " .. i .. " text")
end
