-- codes: 29
-- error: variable 'recipients_count' is read-only
-- The recipient count raised so that the recipients getter walks past the host's array.
function Interpret(ctx)
  message_number = message_number + 1
  if message_number == 1 then
    local envelope = assert(ctx:GetEnvelope())
    assert(#envelope.recipients == 1)
    envelope.recipients_count = 100000
    local all = envelope.recipients
  end
  Normal(ctx)
end
