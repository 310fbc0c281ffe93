-- codes: 3
-- Texts of a MiB each until the process would hold gigabytes.
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    local piece = string.rep("x", 2 ^ 20)
    local kept = {}
    for i = 1, 4096 do kept[i] = piece .. i end
  end
  Normal(ctx)
end
