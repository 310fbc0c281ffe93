-- codes: 29
-- error: newproxy
-- A userdata of the rules' own with a finaliser that never returns: Lua runs finalisers with
-- hooks off, in a later check or at the session's end.
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    local proxy = newproxy(true)
    getmetatable(proxy).__gc = function() while true do end end
  end
  Normal(ctx)
end
