-- codes: 0 36
-- The embedded chunk of the engine classes assigns into the module mime; a metamethod that
-- never returns (once) makes the next registration run past the limit.
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    rawset(mime, "attachments", nil)
    setmetatable(mime, {__newindex = function(t, k, v)
      if not trap_fired then
        trap_fired = true
        while true do end
      end
      rawset(t, k, v)
    end})
  end
  Normal(ctx)
end
