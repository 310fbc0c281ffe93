-- The plain program with the filtration and image checks asked on every message.
function Interpret(api)
  local rate = api:GetMsgSize() > 100000 and 50 or 0
  if api:CallFilter() == 0 then
    if api:CheckTermsByCategory("Spam") then rate = rate + 50 end
    if api:CheckRecentTerms() then rate = rate + 20 end
    api:GetMD5OfWorkedTermsByCategory("")
    api:GetCategoryID("Spam/Adult")
  end
  api:CallIMQ()
  for _, kind in ipairs({1, 2, 11}) do
    if api:IMQCheck(kind) then rate = rate + 100 end
  end
  api:SetRate(rate)
  api:SetRegister(16, rate >= 100 and 1 or 6)
  api:SetRegister(18, 0)
end
function IsDkimEnabled() return false end
function IsIpAnalyzerEnabled() return false end
