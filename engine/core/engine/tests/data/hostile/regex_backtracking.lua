-- codes: 29
-- error: MATCHLIMIT
-- A regular expression that backtracks exponentially in PCRE2, out of the count hook's reach.
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    local found, why = rex_pcre.find(string.rep("a", 64) .. "!", "(a|aa)+(b|c)")
    error("regex ended: " .. tostring(found) .. " " .. tostring(why))
  end
  Normal(ctx)
end
