-- Rules that report the envelope they were given and a line of every check, so that the
-- host's reading of them shows.
local function Hex(bytes)
  return (string.gsub(bytes or "", ".", function(c) return string.format("%02x", string.byte(c)) end))
end

function Interpret(api)
  api:SetRegister(16, 6)
  api:SetRegister(18, 0)
  local headers = api:GetHeaders(0)
  if not headers then return end
  local e = api:GetEnvelope()
  if e then
    local a = e.client_address
    headers:AddHeader("X-Quorvane-Envelope-Client", string.format("%d.%d.%d.%d", a.p1, a.p2, a.p3, a.p4))
    headers:AddHeader("X-Quorvane-Envelope-Client6", Hex(e.client_address_v6.p))
    headers:AddHeader("X-Quorvane-Envelope-Helo", e.helo_name or "(none)")
    headers:AddHeader("X-Quorvane-Envelope-From", e.mail_from and ("<" .. e.mail_from .. ">") or "(none)")
    local recipients = e.recipients or {}
    headers:AddHeader("X-Quorvane-Envelope-Rcpt", #recipients .. " " .. table.concat(recipients, " "))
  else
    headers:AddHeader("X-Quorvane-Envelope", "none")
  end
  headers:AddHeader("X-Quorvane-Check-SPF", "pass")
  headers:AddHeader("X-Quorvane-Check-DKIM", "pass signer.example")
  headers:AddHeader("X-Quorvane-Check-DKIM", "fail other.example")
  headers:AddHeader("X-Quorvane-Check-DMARC", "pass")
  headers:AddHeader("X-Quorvane-Check-DNSBL", "zen.example; bl.example")
  headers:AddHeader("X-Quorvane-Check-SURBL", "")
  headers:AddHeader("X-Quorvane-Check-Categories", "Spam/Lottery")
  headers:AddHeader("X-Quorvane-Check-Image", "1")
  headers:AddHeader("X-Quorvane-Check-IP-Reputation", "unknown")
  headers:AddHeader("X-Quorvane-Check-Timed-Out", "dkim")
end

function IsDkimEnabled() return false end
function IsIpAnalyzerEnabled() return false end
