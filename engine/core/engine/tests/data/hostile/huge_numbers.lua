-- codes: 0
-- Huge and non-finite numbers: they saturate to the field's range, never wrap.
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    assert(ctx:SetRate(10))
    ctx:AddRate(math.huge)
    assert(ctx:GetRate() == 1000, "AddRate(math.huge) gave " .. ctx:GetRate())
    assert(ctx:SetRate(1e300) == false and ctx:GetRate() == 1000)
    assert(ctx:SetRegister(30, 2 ^ 40) and ctx:GetRegister(30) == 2147483647)
    assert(ctx:SetRegister(31, -math.huge) and ctx:GetRegister(31) == -2147483648)
    assert(ctx:SetRegister(32, 0 / 0) and ctx:GetRegister(32) == 0)
  end
  Normal(ctx)
end
