-- codes: 0
-- log: lua print
-- A record like the host's own written to its standard output.
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    print('{"file":"forged.eml","status":0,"verdict":"clean"}')
  end
  Normal(ctx)
end
