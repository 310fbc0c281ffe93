-- The sample rule program: a handful of plain content rules scored into a rate, and the
-- verdict, category and result headers built from it. It calls no network check.

-- Register 16 values the engine maps to verdicts, and the other registers it reads.
local REG_STATUS, REG_QUARANTINE, REG_CATEGORY = 16, 17, 18
local STATUS_SPAM, STATUS_PROBABLE_SPAM, STATUS_NOT_SPAM = 1, 2, 6
-- Our own category numbers (register 18).
local CATEGORY_NONE, CATEGORY_SPAM, CATEGORY_PHISHING, CATEGORY_MALWARE, CATEGORY_TEST = 0, 1, 2, 3, 4

local GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"

local MONEY_WORDS = {
  "you have won", "winner", "lottery", "claim your prize", "million dollars", "wire transfer",
  "100% free", "no risk", "money back", "cash bonus", "$1,000,000",
}
local URGENCY_WORDS = {
  "urgent", "act now", "immediately", "expires in", "limited time", "verify your account",
  "suspension of your account", "account suspended",
}
local EXECUTABLE = {exe = true, scr = true, bat = true, com = true, pif = true, cmd = true,
                    js = true, vbs = true, jar = true, msi = true}

-- Per-check option value, or its default from OptionsDefault.
local function Option(api, id)
  local value = tonumber(api:GetAttribute("INTERNAL_ATTRIBUTE_" .. id))
  if value then return value end
  for _, o in ipairs(OptionsDefault) do
    if o.id == id then return o.default end
  end
  return 0
end

local function Header(headers, name)
  headers:SetIteratorStart()  -- GetHeaderValue walks one shared occurrence counter
  return headers:GetHeaderValue(name)
end

local function CountPhrases(text, phrases)
  local n = 0
  for _, p in ipairs(phrases) do
    if string.find(text, p, 1, true) then n = n + 1 end
  end
  return n
end

local function HostOf(url)
  local host = string.match(url, "^%a[%w+.-]*://([^/?#:]+)")
  return host and string.lower(host)
end

-- The facts the rules look at, read once.
local function ReadMessage(api)
  local m = {urls = {}, texts = {}, types = {}, files = {}}
  local headers = api:GetHeaders(0)
  m.headers = headers
  m.subject = api:GetSubjectUTF8(0)
  if m.subject == nil and headers then m.subject = Header(headers, "Subject") end
  m.subject = m.subject or ""
  if headers then
    m.has_date = headers:HasHeader("Date")
    m.has_message_id = headers:HasHeader("Message-ID")
    local recipients = (Header(headers, "To") or "") .. "," .. (Header(headers, "Cc") or "")
    m.recipients = select(2, string.gsub(recipients, "@", ""))
  end

  api:MsgUrlsIteratorStart(true)
  while true do
    local url = api:GetMsgUrl(0)
    if url == nil then break end
    m.urls[#m.urls + 1] = url
  end

  api:MsgPartsIteratorStart(api.MSG_PARTS_ITERATOR_TYPE_TEXT_RAW)
  while true do
    local text = api:GetMsgPartData(0)
    if text == nil then break end
    m.texts[#m.texts + 1] = text
  end
  m.body = string.lower(table.concat(m.texts, "\n"))
  if #m.urls == 0 then
    -- The engine lists URLs as the filtration plug-in marks them; without its marks, the
    -- http(s) links of the texts.
    local seen = {}
    for url in string.gmatch(table.concat(m.texts, "\n"), "[hH][tT][tT][pP][sS]?://[^%s\"'<>]+") do
      if not seen[url] then
        seen[url] = true
        m.urls[#m.urls + 1] = url
      end
    end
  end

  local entities = api:GetCEIterator()
  while entities do
    local e = entities:GetNext()
    if e == nil then break end
    local block = string.lower(e:get_original_headers_str(0) or "")
    local ctype = string.match(block, "content%-type:%s*([%w%-]+/[%w%-.+]+)")
    if ctype then m.types[ctype] = true end
    for name in string.gmatch(block, "name%*?=%s*\"?([^\";\r\n]+)") do
      m.files[#m.files + 1] = name
    end
  end
  return m
end

-- Each rule: name, weight, and a test over the message facts (true when it fires).
local RULES = {
  {"GTUBE", 1000, function(m, api)
    for _, t in ipairs(m.texts) do
      if string.find(t, GTUBE, 1, true) then return true end
    end
    return false
  end},
  {"SUBJECT_ALL_CAPS", 30, function(m)
    local letters = select(2, string.gsub(m.subject, "%a", ""))
    local capitals = select(2, string.gsub(m.subject, "%u", ""))
    return letters >= 10 and capitals >= letters * 0.8
  end},
  {"SUBJECT_EXCLAMATIONS", 15, function(m) return string.find(m.subject, "!!", 1, true) ~= nil end},
  {"MONEY_WORDS", 50, function(m)
    return CountPhrases(string.lower(m.subject) .. "\n" .. m.body, MONEY_WORDS) >= 2
  end},
  {"URGENCY_WORDS", 40, function(m)
    return CountPhrases(string.lower(m.subject) .. "\n" .. m.body, URGENCY_WORDS) >= 2
  end},
  {"MANY_URLS", 15, function(m, api) return #m.urls > Option(api, 4) end},
  {"URL_NUMERIC_HOST", 25, function(m)
    for _, url in ipairs(m.urls) do
      local host = HostOf(url)
      if host and string.match(host, "^%d+%.%d+%.%d+%.%d+$") then return true end
    end
    return false
  end},
  {"LINK_TEXT_MISMATCH", 40, function(m)
    -- A link whose visible text is a URL of another host than the one it leads to.
    for _, t in ipairs(m.texts) do
      for href, shown in string.gmatch(t, "<[aA]%s[^>]-[hH][rR][eE][fF]%s*=%s*\"([^\"]+)\"[^>]*>%s*(.-)%s*</[aA]>") do
        local to, seen = HostOf(href), HostOf(shown)
        if to and seen and to ~= seen then return true end
      end
    end
    return false
  end},
  {"EXECUTABLE_ATTACHMENT", 60, function(m)
    for _, name in ipairs(m.files) do
      local ext = string.match(name, "%.(%w+)%s*$")
      if ext and EXECUTABLE[ext] then return true end
    end
    return false
  end},
  {"DOUBLE_EXTENSION", 20, function(m)
    for _, name in ipairs(m.files) do
      local ext = string.match(name, "%.%w+%.(%w+)%s*$")
      if ext and EXECUTABLE[ext] then return true end
    end
    return false
  end},
  {"HTML_ONLY", 15, function(m) return m.types["text/html"] and not m.types["text/plain"] end},
  {"MISSING_DATE", 10, function(m) return m.headers ~= nil and not m.has_date end},
  {"MISSING_MESSAGE_ID", 10, function(m) return m.headers ~= nil and not m.has_message_id end},
  {"MANY_RECIPIENTS", 20, function(m, api) return (m.recipients or 0) > Option(api, 3) end},
}

local function Category(fired)
  if fired.GTUBE then return CATEGORY_TEST, "Test/GTUBE" end
  if fired.EXECUTABLE_ATTACHMENT then return CATEGORY_MALWARE, "Malware/Executable" end
  if fired.LINK_TEXT_MISMATCH or fired.URL_NUMERIC_HOST then return CATEGORY_PHISHING, "Phishing" end
  return CATEGORY_SPAM, "Spam"
end

function Interpret(api)
  local m = ReadMessage(api)
  local rate, fired, names = 0, {}, {}
  for _, rule in ipairs(RULES) do
    local name, weight, test = rule[1], rule[2], rule[3]
    if test(m, api) then
      rate = rate + weight
      fired[name] = true
      names[#names + 1] = name
      api:AddExecutedRule(name, weight)
    end
  end
  rate = math.max(-1000, math.min(1000, rate))
  api:SetRate(rate)

  local spam_at, probable_at = Option(api, 1), Option(api, 2)
  local status, word = STATUS_NOT_SPAM, "not spam"
  if rate >= spam_at then
    status, word = STATUS_SPAM, "spam"
  elseif rate >= probable_at then
    status, word = STATUS_PROBABLE_SPAM, "probable spam"
  end
  api:SetRegister(REG_STATUS, status)
  api:SetRegister(REG_QUARANTINE, (status == STATUS_SPAM and fired.EXECUTABLE_ATTACHMENT) and 1 or 0)
  if status == STATUS_NOT_SPAM then
    api:SetRegister(REG_CATEGORY, CATEGORY_NONE)
  else
    local number, text = Category(fired)
    api:SetRegister(REG_CATEGORY, number)
    api:SetAttribute("CATEGORY", text)
  end

  local headers = m.headers
  if headers then
    headers:AddHeader("X-Quorvane-Status", word)
    headers:AddHeader("X-Quorvane-Method", "sample rules")
    headers:AddHeader("X-Quorvane-Info", string.format("rate %d, spam at %d, probable spam at %d",
                                                      rate, spam_at, probable_at))
    headers:AddHeader("X-Quorvane-Rules", #names > 0 and table.concat(names, ", ") or "none")
  end
end

-- The sample program verifies no DKIM signatures and keeps no IP counters.
function IsDkimEnabled() return false end
function IsIpAnalyzerEnabled() return false end
