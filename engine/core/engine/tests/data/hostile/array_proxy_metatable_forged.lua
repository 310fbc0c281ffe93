-- codes: 29
-- error: nil or table expected
-- An array proxy's metatable set on a table whose ".self" is a pointer of the rules' choosing
-- (the bytes of a raw part): the element setter would write through it.
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    local q = assert(ctx:KWY2GetQuery(0))
    local proxy = q.hset
    ctx:MsgPartsIteratorStart(ctx.MSG_PARTS_ITERATOR_TYPE_RAW)
    local raw = assert(ctx:GetMsgPartCFResult(0))
    local forged = setmetatable({[".self"] = raw}, getmetatable(proxy))
    forged[0] = q.hset[1]
  end
  Normal(ctx)
end
