-- codes: 0 0
-- The globals given metamethods that never return: the engine's own reads and writes of
-- globals (Options, MinLongShinglesCount, the rule functions) must not run them.
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    rawset(_G, "Options", nil)
    setmetatable(_G, {
      __index = function() while true do end end,
      __newindex = function() while true do end end,
    })
  end
  Normal(ctx)
end
