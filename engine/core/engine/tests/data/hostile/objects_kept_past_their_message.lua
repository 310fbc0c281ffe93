-- codes: 0 29
-- error: every kept object was refused
-- Objects of one message kept in a global and used at the next check.
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    kept = {ctx = ctx, headers = ctx:GetHeaders(0), iterator = ctx:GetCEIterator(),
            envelope = ctx:GetEnvelope(), received = ctx:GetReceivedIterator(),
            checker = ctx:GetSpoofChecker(), query = ctx:KWY2GetQuery(0)}
    kept.entity = kept.iterator:GetNext()
    kept.address = kept.envelope.client_address
    kept.hashes = kept.query.hset[0].hashes
  elseif message_number == 2 then
    local uses = {
      function() return kept.ctx:GetRate() end,
      function() return kept.headers:AddHeader("X-Kept", "y") end,
      function() return kept.iterator:GetNext() end,
      function() return kept.envelope.mail_from end,
      function() kept.address.p1 = 1 end,
    }
    if kept.entity then
      uses[#uses + 1] = function() return kept.entity:get_original_body_md5() end
    end
    if kept.checker then
      uses[#uses + 1] = function() return kept.checker:Check("x") end
    end
    -- A copy the rules own stays usable.
    kept.hashes[0] = 5
    assert(kept.hashes[0] == 5)
    for _, use in ipairs(uses) do
      if pcall(use) then return Normal(ctx) end
    end
    error("every kept object was refused")
  end
  Normal(ctx)
end
