-- The verdict from the message size alone.
function Interpret(api)
  local rate = api:GetMsgSize() > 100000 and 50 or 0
  api:SetRate(rate)
  api:SetRegister(16, rate >= 100 and 1 or 6)
  api:SetRegister(18, 0)
end
function IsDkimEnabled() return false end
function IsIpAnalyzerEnabled() return false end
