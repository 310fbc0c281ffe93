-- codes: 36
-- A Lua pattern that backtracks for ever in native code, where the count hook never fires.
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    local subject = string.rep("a", 40)
    subject:match(string.rep("a?", 40) .. subject)
  end
  Normal(ctx)
end
