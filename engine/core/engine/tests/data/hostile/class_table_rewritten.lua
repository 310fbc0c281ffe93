-- codes: 29
-- error: engine class 'InterpreterAPI' is read-only
-- Class tables rewritten: a finaliser that never returns (Lua runs finalisers with hooks off),
-- a method replaced; the engine's objects keep their own.
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    rawset(hashes_set_t, "__gc", function() while true do end end)
    local q = assert(ctx:KWY2GetQuery(0))
    local set = q.hset[0]
    set, q = nil, nil
    collectgarbage("collect")
    InterpreterAPI.GetRate = function() while true do end end
    rawset(InterpreterAPI, "__index", function() while true do end end)
    assert(ctx:GetRate() == 0)
    InterpreterAPI.SomethingNew = 1
  end
  Normal(ctx)
end
