-- Rules that report the envelope they were given and the result of every check as the
-- sample rules write them, so that the host's reading of them shows.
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
  headers:AddHeader("X-Quorvane-Authentication-Results", "zaq.test; spf=pass smtp.mailfrom=sender.example; "
                    .. "dkim=pass header.d=signer.example header.s=sel; dkim=fail header.d=other.example; "
                    .. "dmarc=fail (p=reject) header.from=sender.example")
  headers:AddHeader("X-Quorvane-Categories", "Spam/Lottery, Test")
  headers:AddHeader("X-Quorvane-Image", "md5")
  headers:AddHeader("X-Quorvane-Dnsbl", "zen.example, bl.example")
  headers:AddHeader("X-Quorvane-Surbl", "none")
  headers:AddHeader("X-Quorvane-Ip-Reputation", "external")
end

function IsDkimEnabled() return false end
function IsIpAnalyzerEnabled() return false end
