-- codes: 36
-- A loop that never ends, catching the time-out with pcall and xpcall.
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    while true do
      pcall(function() while true do end end)
      xpcall(function() while true do end end, function() while true do end end)
    end
  end
  Normal(ctx)
end
