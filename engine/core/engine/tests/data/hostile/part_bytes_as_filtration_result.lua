-- codes: 0
-- log: not a filtration result of this message
-- The bytes of a raw part, and an engine object, handed over as a filtration result.
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    ctx:MsgPartsIteratorStart(ctx.MSG_PARTS_ITERATOR_TYPE_RAW)
    local raw = assert(ctx:GetMsgPartCFResult(0))
    assert(ctx:GetCategoryIDFromMsgPartData(raw, 0) == 0)
    assert(ctx:GetCategoryIDFromMsgPartData(ctx:GetEnvelope(), 3) == 0)
  end
  Normal(ctx)
end
