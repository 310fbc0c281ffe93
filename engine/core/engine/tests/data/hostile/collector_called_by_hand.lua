-- codes: 29
-- error: attempt to call field '__gc' (a nil value)
-- A copy's collector called by hand, then the copy written: the write would land in freed
-- memory.
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    local address = IpUtils.create_ip_v4()
    assert(getmetatable(address) ~= nil and type(getmetatable(address)) ~= "table")
    assert(ZAQIPAddress.__gc == nil and rawget(ZAQIPAddress, "__gc") == nil)
    local q = assert(ctx:KWY2GetQuery(0))
    q.__gc(q)
    q.status = 1
  end
  Normal(ctx)
end
