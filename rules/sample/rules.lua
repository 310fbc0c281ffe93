-- The sample rule program: plain content rules and the answers of every check the engine has
-- (content categories, image signatures, DNS block lists, SPF, DKIM and DMARC, the IP analyzer,
-- the user lists and the local message store) scored into a rate, and the verdict, category
-- and result headers built from it. A check that is off or has nothing to say adds nothing.

-- Register 16 values the engine maps to verdicts, and the other registers it reads.
local REG_STATUS, REG_QUARANTINE, REG_CATEGORY = 16, 17, 18
local STATUS_SPAM, STATUS_PROBABLE_SPAM, STATUS_NOT_SPAM = 1, 2, 6
-- Our own category numbers (register 18).
local CATEGORY_NONE, CATEGORY_SPAM, CATEGORY_PHISHING, CATEGORY_MALWARE, CATEGORY_TEST = 0, 1, 2, 3, 4

-- The library functions the rules call at every check, looked up once.
local find, match, gmatch, gsub, lower, sub, byte, format =
  string.find, string.match, string.gmatch, string.gsub, string.lower, string.sub, string.byte, string.format
local concat = table.concat

local GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"

-- The answer of a check that found nothing, and a list or set of a message that nothing went
-- into yet: one table for all of them, only ever read (a list gets its own table with its
-- first entry).
local NOTHING = {}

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

-- The attributes that carry the options of OptionsDefault, named once, by option id.
local SPAM_AT, PROBABLE_AT, MANY_RECIPIENTS, MANY_URLS =
  "INTERNAL_ATTRIBUTE_1", "INTERNAL_ATTRIBUTE_2", "INTERNAL_ATTRIBUTE_3", "INTERNAL_ATTRIBUTE_4"

-- The methods of the check's API object, read at the first check and kept: a method read
-- through the object costs a walk of its class chain. The engine hands Interpret an object of
-- one class at every check, and its refresh puts the same functions back each time.
local get_attribute, get_headers, get_subject, next_url, next_part, urls_start, parts_start,
  get_entities, get_envelope, get_headers_raw, resolve_spf, call_filter, check_terms, call_imq,
  imq_check, call_dns_checker, dnsbl_result, surbl_result, black_ip_listed, white_ip_listed,
  black_email_listed, white_email_listed, black_phrases_found, black_phrases_rate,
  white_phrases_found, white_phrases_rate, check_local_base, set_rate, set_register,
  set_attribute, add_executed_rule, parts_kind_text_raw
local api_methods_read = false
local function ApiMethods(api)
  get_attribute, get_headers, get_subject, next_url, next_part, urls_start, parts_start =
    api.GetAttribute, api.GetHeaders, api.GetSubjectUTF8, api.GetMsgUrl, api.GetMsgPartData,
    api.MsgUrlsIteratorStart, api.MsgPartsIteratorStart
  get_entities, get_envelope, get_headers_raw, resolve_spf, call_filter, check_terms, call_imq =
    api.GetCEIterator, api.GetEnvelope, api.GetHeadersRAW, api.ResolveSpf, api.CallFilter,
    api.CheckTermsByCategory, api.CallIMQ
  imq_check, call_dns_checker, dnsbl_result, surbl_result, black_ip_listed, white_ip_listed =
    api.IMQCheck, api.CallDNSChecker, api.DNSChecker_DNSBLResult, api.DNSChecker_SURBLResult,
    api.IPInUserBlackIPList, api.IPInUserWhiteIPList
  black_email_listed, white_email_listed, black_phrases_found, black_phrases_rate =
    api.EmailInUserBlackEmailList, api.EmailInUserWhiteEmailList, api.UserBlackPhrasesFoundInText,
    api.UserBlackPhrasesFoundInTextRate
  white_phrases_found, white_phrases_rate, check_local_base, set_rate, set_register =
    api.UserWhitePhrasesFoundInText, api.UserWhitePhrasesFoundInTextRate, api.CheckLocalBase,
    api.SetRate, api.SetRegister
  set_attribute, add_executed_rule = api.SetAttribute, api.AddExecutedRule
  -- A constant of the class, read with its methods.
  parts_kind_text_raw = api.MSG_PARTS_ITERATOR_TYPE_TEXT_RAW
  api_methods_read = true
end

-- The text of each option at its last reading (false before the first) and tonumber of it:
-- the options of one check are mostly those of the one before, and tonumber of a text costs a
-- strtod. Where an option is read, its text is compared with the last one there, and only
-- another answer costs a call of OptionOf.
local option_texts, option_numbers = {false, false, false, false}, {}

-- The default of each option id found in OptionsDefault, and the table it was found in: the
-- configuration's table is searched again only when it is another one.
local option_defaults, defaults_of = {}, NOTHING

local function Default(id)
  local options = OptionsDefault
  if options ~= defaults_of then option_defaults, defaults_of = {}, options end
  local default = option_defaults[id]
  if default == nil then
    default = 0
    for _, o in ipairs(options) do
      if o.id == id then
        default = o.default
        break
      end
    end
    option_defaults[id] = default
  end
  return default
end

-- The value of option id whose attribute's text is text (nil when it is absent): the number
-- of the text, else the option's default from OptionsDefault.
local function OptionOf(id, text)
  if text == nil then
    local default = option_defaults[id]
    if default ~= nil and OptionsDefault == defaults_of then return default end
  elseif text ~= option_texts[id] then
    local value = tonumber(text)
    option_texts[id], option_numbers[id] = text, value
    if value then return value end
  end
  return Default(id)
end

-- The methods of the check's headers object, kept as those of the API object.
local set_iterator_start, get_header_value, has_header, add_header
local headers_methods_read = false
local function HeadersMethods(headers)
  set_iterator_start, get_header_value, has_header, add_header =
    headers.SetIteratorStart, headers.GetHeaderValue, headers.HasHeader, headers.AddHeader
  headers_methods_read = true
end

-- The methods of the content-entity iterator and of the entities it gives, kept as those of
-- the API object: each class is always the same one.
local next_entity, entity_headers

local function Header(headers, name)
  set_iterator_start(headers)  -- GetHeaderValue walks one shared occurrence counter
  return get_header_value(headers, name)
end

-- Every phrase, and the count it goes to: "money" or "urgency".
local PHRASES, PHRASE_COUNT = {}, {}
for _, list in ipairs({{MONEY_WORDS, "money"}, {URGENCY_WORDS, "urgency"}}) do
  for _, p in ipairs(list[1]) do
    PHRASES[#PHRASES + 1] = p
    PHRASE_COUNT[p] = list[2]
  end
end

local LONGEST = 0
for _, p in ipairs(PHRASES) do
  if #p > LONGEST then LONGEST = #p end
end

-- The phrases without a byte that patterns treat specially, which string.find looks for as
-- plain texts without the two arguments that ask for it, less those that hold ACCOUNT: a text
-- without it, as most mail is, is searched for them once. The others are special.
local ACCOUNT = "account"
local PLAIN_PHRASES, ACCOUNT_PHRASES, SPECIAL_PHRASES = {}, {}, {}
for _, p in ipairs(PHRASES) do
  local list = find(p, "[%^%$%*%+%?%.%(%)%[%]%%%-]") and SPECIAL_PHRASES
               or (find(p, ACCOUNT, 1, true) and ACCOUNT_PHRASES or PLAIN_PHRASES)
  list[#list + 1] = p
end

-- What the searches of the message's texts found, set anew by each ReadMessage: the phrases
-- found (a set), the money and urgency counts, and whether a link shows another host than it
-- leads to. Upvalues rather than fields of a table made per check.
local found_phrases, money_count, urgency_count, link_mismatch

-- A phrase that occurs in the message: counted once however often it is found.
local function Found(p)
  local found = found_phrases
  if not found[p] then
    if found == NOTHING then
      found = {}
      found_phrases = found
    end
    found[p] = true
    if PHRASE_COUNT[p] == "money" then
      money_count = money_count + 1
    else
      urgency_count = urgency_count + 1
    end
  end
end

-- The searches of a text that every phrase fits, as straight code made once from the lists
-- above: a loop over a list costs two instructions more per phrase at every check.
local function Searches(list, plain)
  local lines = {}
  for i = 1, #list do
    local p = list[i]
    lines[i] = format("if find(text, %q%s) then Found(%q) end", p, plain and ", 1, true" or "", p)
  end
  return concat(lines, "\n")
end
local FindEveryPhrase = assert(loadstring(
  "local find, Found, ACCOUNT = ...\nreturn function(text)\n" .. Searches(PLAIN_PHRASES) ..
  "\nif find(text, ACCOUNT) then\n" .. Searches(ACCOUNT_PHRASES) .. "\nend\n" .. Searches(SPECIAL_PHRASES, true) ..
  "\nend\n", "=phrases"))(find, Found, ACCOUNT)

-- Marks the phrases that occur in text (phrases hold no line break, so none spans two texts).
local function FindPhrases(text)
  local length, plain, special = #text, PLAIN_PHRASES, SPECIAL_PHRASES
  if length >= LONGEST then
    FindEveryPhrase(text)
    return
  end
  for i = 1, #plain do
    local p = plain[i]
    if #p <= length and find(text, p) then Found(p) end
  end
  if find(text, ACCOUNT) then
    local held = ACCOUNT_PHRASES
    for i = 1, #held do
      local p = held[i]
      if #p <= length and find(text, p) then Found(p) end
    end
  end
  for i = 1, #special do
    local p = special[i]
    if #p <= length and find(text, p, 1, true) then Found(p) end
  end
end

-- Phrases are looked for in lower-case slices of a text, each reaching one phrase length less
-- one byte into the next, so that every phrase lies whole in one of them: a large text gets
-- no lower-case copy of its own.
local SLICE = 65536

-- Literals that several phrases hold, and bytes seldom seen in a text: a slice that lacks
-- one is not searched for the phrases that hold it.
local KEYS = {"you", "account", "$", "%"}
local PHRASE_KEYS = {}
for _, p in ipairs(PHRASES) do
  local keys = {}
  for _, k in ipairs(KEYS) do
    if find(p, k, 1, true) then keys[#keys + 1] = k end
  end
  PHRASE_KEYS[p] = keys
end

-- A short slice is searched for each phrase at once: looking for the keys first costs more.
local KEYED_SLICE = 4096

-- FindPhrases over a slice; present holds, by key, whether the slice has it.
local function FindPhrasesInSlice(slice, present)
  local length, found = #slice, found_phrases
  for i = 1, #PHRASES do
    local p = PHRASES[i]
    if not found[p] and #p <= length then
      local keys, held = PHRASE_KEYS[p], true
      for j = 1, #keys do
        local k = keys[j]
        local here = present[k]
        if here == nil then
          here = find(slice, k, 1, true) ~= nil
          present[k] = here
        end
        if not here then
          held = false
          break
        end
      end
      if held and find(slice, p, 1, true) then Found(p) end
    end
  end
end

-- The texts and slices are garbage as soon as they are looked at: the collector is stepped
-- by what they took, so that they do not pile up to the size of a large message before its
-- next cycle.
local GARBAGE_STEP = 1024 * 1024
local garbage = 0
local function Discarded(bytes)
  garbage = garbage + bytes
  if garbage >= GARBAGE_STEP then
    collectgarbage("step", garbage / 1024)
    garbage = 0
  end
end


local function HostOf(url)
  local host = match(url, "^%a[%w+.-]*://([^/?#:]+)")
  return host and lower(host)
end

-- The bytes that end the host of a URL (HostOf takes what lies before them).
local HOST_ENDS = {[byte("/")] = true, [byte("?")] = true, [byte("#")] = true, [byte(":")] = true}

-- A URL whose host (HostOf) is four numbers with dots between them, matched in the URL itself:
-- the numbers must reach the end of the host, the end of the URL or a byte that ends a host.
local NUMERIC_HOST = "^%a[%w+.-]*://%d+%.%d+%.%d+%.%d+()"

-- A link, matched where it starts: "<a" and white space, in any case. Its head (to the end
-- of the start tag and the white space after it) is matched alone: the visible text is then
-- what lies before the first closing tag, less the white space before that tag.
local LINK = "^<[aA]%s[^>]-[hH][rR][eE][fF]%s*=%s*\"([^\"]+)\"[^>]*>%s*(.-)%s*</[aA]>"
local LINK_HEAD = "^<[aA]%s[^>]-[hH][rR][eE][fF]%s*=%s*\"([^\"]+)\"[^>]*>%s*"

-- Whether a link of text whose visible text is a URL of another host than the one it leads
-- to starts in slice (the lower-case copy of text from first on) at most limit bytes in.
-- Starts are found by a plain search of the lower-case copy and matched in text itself;
-- from is where the next link may start (none starts inside the one before) and scheme where
-- the next "://" of text is, at or after a position before from: both are returned.
local function LinkTextMismatch(text, slice, first, limit, from, scheme)
  local k = from > first and from - first + 1 or 1
  while true do
    local at = find(slice, "<a", k, true)
    if not at or at > limit then return false, from, scheme end
    local start = first + at - 1
    local _, head, href = find(text, LINK_HEAD, start)
    local close = head and find(text, "</[aA]>", head + 1)
    local e, shown
    if close then
      e = close + 3
      -- Only a visible text that starts as a URL is cut out; the search for the next "://"
      -- goes on from the last one, not from each link.
      if scheme <= head then scheme = find(text, "://", head + 1, true) or #text + 1 end
      if scheme < close and match(text, "^%a[%w+.-]*://", head + 1) then
        shown = match(sub(text, head + 1, close - 1), "^(.-)%s*$")
      end
    elseif head then
      -- No closing tag after this head: another reading of the tag may still match.
      _, e, href, shown = find(text, LINK, start)
    end
    if e then
      local seen = shown and HostOf(shown)
      if seen then
        local to = HostOf(href)
        if to and to ~= seen then return true, from, scheme end
      end
      from = e + 1
      k = e - first + 2
    else
      k = at + 1
    end
  end
end

-- The lower-case subject and short slices of the check not looked at yet: they are searched
-- together, one search per phrase instead of one per text, while they stay short. A line
-- break between two keeps every match inside one of them.
local pending

-- Each slice is looked at for the phrases and, while none is found yet, for a link whose
-- visible text names another host (a text with no closing tag has no link).
local function FindPhrasesInSlices(text)
  local links = not link_mismatch and find(text, "</", 1, true) ~= nil
  local from, scheme = 1, 0
  -- A text of one slice is that slice: no copy of it to lower.
  local whole = #text <= SLICE
  for i = 1, #text, SLICE do
    local slice = lower(whole and text or sub(text, i, i + SLICE + LONGEST - 2))
    if links then
      link_mismatch, from, scheme = LinkTextMismatch(text, slice, i, SLICE, from, scheme)
      links = not link_mismatch
    end
    local bytes = 2 * #slice
    if #slice >= KEYED_SLICE then
      local present = {}
      FindPhrasesInSlice(slice, present)
    else
      local waiting = pending
      if waiting == nil then
        pending = slice
      elseif #waiting + #slice < KEYED_SLICE then
        pending = waiting .. "\n" .. slice
        bytes = bytes + #pending
      else
        FindPhrases(waiting)
        pending = slice
      end
    end
    -- A text of one slice goes with it. Discarded's sum, without a call below the step.
    garbage = garbage + (whole and bytes + #text or bytes)
    if garbage >= GARBAGE_STEP then Discarded(0) end
  end
  if not whole then Discarded(#text) end
end

-- The facts the rules look at, read once: the headers object, the subject, the URL list, the
-- set of content types, the file names, whether there is a Date and a Message-ID, the number
-- of recipients and whether a text holds the GTUBE line, as values rather than a table made per
-- check; what the searches of the texts found is in the upvalues above.
local function ReadMessage(api)
  local headers = get_headers(api, 0)
  if headers and not headers_methods_read then HeadersMethods(headers) end
  local subject = get_subject(api, 0)
  if subject == nil and headers then subject = Header(headers, "Subject") end
  subject = subject or ""
  local has_date, has_message_id, recipients
  if headers then
    has_date = has_header(headers, "Date")
    has_message_id = has_header(headers, "Message-ID")
    -- Header's two calls, here without a call of Header, and the number of "@" in the To and
    -- the Cc value (none in an absent one).
    set_iterator_start(headers)
    local to = get_header_value(headers, "To")
    set_iterator_start(headers)
    local cc = get_header_value(headers, "Cc")
    local _, n, m = nil, 0, 0
    if to then _, n = gsub(to, "@", "") end
    if cc then _, m = gsub(cc, "@", "") end
    recipients = n + m
  end
  found_phrases, money_count, urgency_count, link_mismatch = NOTHING, 0, 0, false

  urls_start(api, true)
  local urls = NOTHING
  while true do
    local url = next_url(api, 0)
    if url == nil then break end
    if urls == NOTHING then urls = {} end
    urls[#urls + 1] = url
  end

  -- Each text is looked at as it is read: a large message's texts are neither kept nor joined.
  -- The subject waits for the short slices, and what waits is looked at after the texts.
  pending = lower(subject)
  -- The engine lists URLs as the filtration plug-in marks them; without its marks, the
  -- http(s) links of the texts.
  local own_links = #urls == 0
  local links, gtube
  parts_start(api, parts_kind_text_raw)
  while true do
    local text = next_part(api, 0)
    if text == nil then break end
    gtube = gtube or find(text, GTUBE, 1, true) ~= nil
    if own_links and find(text, "://", 1, true) then
      links = links or {}
      for url in gmatch(text, "[hH][tT][tT][pP][sS]?://[^%s\"'<>]+") do
        if not links[url] then
          links[url] = true
          if urls == NOTHING then urls = {} end
          urls[#urls + 1] = url
        end
      end
    end
    FindPhrasesInSlices(text)
  end
  local left = pending
  if left then
    pending = nil
    -- FindPhrases' usual case without its call.
    if #left >= LONGEST then FindEveryPhrase(left) else FindPhrases(left) end
  end

  local types, files = NOTHING, NOTHING
  local entities = get_entities(api)
  if entities and not next_entity then next_entity = entities.GetNext end
  while entities do
    local e = next_entity(entities)
    if e == nil then break end
    if not entity_headers then entity_headers = e.get_original_headers_str end
    local block = lower(entity_headers(e, 0) or "")
    local ctype = match(block, "content%-type:%s*([%w%-]+/[%w%-.+]+)")
    if ctype then
      if types == NOTHING then types = {} end
      types[ctype] = true
    end
    if find(block, "name", 1, true) then
      for name in gmatch(block, "name%*?=%s*\"?([^\";\r\n]+)") do
        if files == NOTHING then files = {} end
        files[#files + 1] = name
      end
    end
  end
  return headers, subject, urls, types, files, has_date, has_message_id, recipients, gtube
end

-- The content rules over the message facts, in their order: fire(name, weight) for each that
-- fires. They are tests in a row rather than a table of functions: a call per rule cost more
-- than most of the tests.
local function ContentRules(api, fire, headers, subject, urls, types, files, has_date, has_message_id, recipients,
                            gtube)
  if gtube then fire("GTUBE", 1000) end
  -- Ten letters, four fifths of them capitals: fewer than eight capitals never fire.
  local _, capitals = gsub(subject, "%u", "")
  if capitals >= 8 then
    local _, letters = gsub(subject, "%a", "")
    if letters >= 10 and capitals >= letters * 0.8 then fire("SUBJECT_ALL_CAPS", 30) end
  end
  if find(subject, "!!", 1, true) ~= nil then fire("SUBJECT_EXCLAMATIONS", 15) end
  if money_count >= 2 then fire("MONEY_WORDS", 50) end
  if urgency_count >= 2 then fire("URGENCY_WORDS", 40) end
  local text = get_attribute(api, MANY_URLS)
  if #urls > (text == option_texts[4] and option_numbers[4] or OptionOf(4, text)) then fire("MANY_URLS", 15) end
  -- Whether a host is numeric, tested in the loop: most URLs fail the match, and a call of a
  -- function for each cost more.
  for i = 1, #urls do
    local url = urls[i]
    local after = match(url, NUMERIC_HOST)
    if after then
      local next_byte = byte(url, after)
      if next_byte == nil or HOST_ENDS[next_byte] then
        fire("URL_NUMERIC_HOST", 25)
        break
      end
    end
  end
  if link_mismatch then fire("LINK_TEXT_MISMATCH", 40) end
  for i = 1, #files do
    local ext = match(files[i], "%.(%w+)%s*$")
    if ext and EXECUTABLE[ext] then
      fire("EXECUTABLE_ATTACHMENT", 60)
      break
    end
  end
  for i = 1, #files do
    local ext = match(files[i], "%.%w+%.(%w+)%s*$")
    if ext and EXECUTABLE[ext] then
      fire("DOUBLE_EXTENSION", 20)
      break
    end
  end
  if types["text/html"] and not types["text/plain"] then fire("HTML_ONLY", 15) end
  if headers ~= nil then
    if not has_date then fire("MISSING_DATE", 10) end
    if not has_message_id then fire("MISSING_MESSAGE_ID", 10) end
  end
  text = get_attribute(api, MANY_RECIPIENTS)
  if (recipients or 0) > (text == option_texts[3] and option_numbers[3] or OptionOf(3, text)) then
    fire("MANY_RECIPIENTS", 20)
  end
end

-- ---- the checks ----

local SPF_WORDS = {[1] = "neutral", [2] = "pass", [3] = "fail", [4] = "softfail", [5] = "none",
                   [6] = "temperror", [7] = "permerror"}
-- The categories of the sample filtration source whose terms the rules look for.
local TERM_CATEGORIES = {"Spam/Lottery", "Spam/Prize-RU", "Spam/Prize-DE", "Spam/Phishing", "Test"}
local DNS_TIMEOUT_MS = 2000
-- Verification answers of the DKIM module: a bad signature fails, a key that cannot be had
-- for now is a temporary error, anything else a permanent one.
local DKIM_FAILURES = {[-2] = true, [-3] = true, [-4] = true, [-12] = true}
local DKIM_TEMPORARY = -9


local function Lower(text) return text and lower(text) end

local DOT = byte(".")

local function DomainOf(address)
  local domain = address and match(address, "@([%w.-]+)%s*>?%s*$")
  if not domain then return nil end
  if byte(domain, -1) == DOT then domain = sub(domain, 1, -2) end
  return lower(domain)
end

-- The last two labels: where a domain's DMARC record is looked for when it has none itself.
local function OrgDomain(domain)
  return domain and (match(domain, "([^.]+%.[^.]+)$") or domain)
end

-- Relaxed alignment without a public-suffix list: the same domain, or one under the other
-- (two names that only share a suffix such as co.uk never align).
local function Under(name, domain)
  return #name > #domain and sub(name, -#domain - 1) == "." .. domain
end
local function Aligned(a, b)
  return a ~= nil and b ~= nil and a ~= "" and (a == b or Under(a, b) or Under(b, a))
end

-- The topmost Received field and Return-Path of the raw header block. Line ends may be CRLF:
-- a CR before a line feed is white space to these patterns and never part of what they take.
local function TopReceived(raw)
  raw = "\n" .. (raw or "")
  -- Both readings of the field begin at a Received name: the first one is looked for once, and
  -- a header without any reads neither.
  local at = find(raw, "\n[Rr][Ee][Cc][Ee][Ii][Vv][Ee][Dd]:")
  local field = at and (match(raw, "\n[Rr][Ee][Cc][Ee][Ii][Vv][Ee][Dd]:([^\n]*\n?[ \t][^\n]*)", at)
                        or match(raw, "\n[Rr][Ee][Cc][Ee][Ii][Vv][Ee][Dd]:([^\n]*)", at))
  local path = match(raw, "\n[Rr][Ee][Tt][Uu][Rr][Nn]%-[Pp][Aa][Tt][Hh]:%s*<([^>\n]*)>")
  if not field then return nil, nil, path end
  local ip = match(field, "%[(%d+%.%d+%.%d+%.%d+)%]")
  local helo = match(field, "^%s*from%s+([^%s%(%)]+)")
  return ip, helo, path
end

-- The envelope as the host gave it, else as the topmost Received field and Return-Path tell:
-- the client address, the HELO name and the MAIL FROM address, as three values rather than a
-- table made per check.
local function Envelope(api)
  local ip, helo, mail_from
  local envelope = get_envelope(api)
  if envelope then
    local a = envelope.client_address
    if a then
      -- Each field read once: a field of an engine record is a call.
      local p1, p2, p3, p4 = a.p1, a.p2, a.p3, a.p4
      if p1 ~= 0 or p2 ~= 0 or p3 ~= 0 or p4 ~= 0 then ip = format("%d.%d.%d.%d", p1, p2, p3, p4) end
    end
    local given_helo, given_mail_from = envelope.helo_name, envelope.mail_from
    if given_helo and given_helo ~= "" then helo = given_helo end
    if given_mail_from and given_mail_from ~= "" then
      mail_from = match(given_mail_from, "<([^>]*)>") or given_mail_from
    end
  end
  if not (ip and helo and mail_from) then
    local received_ip, received_helo, path = TopReceived(get_headers_raw(api, 0))
    ip = ip or received_ip
    helo = helo or received_helo
    mail_from = mail_from or path
  end
  return ip, helo, mail_from
end

-- The SPF result, the domain it speaks for and the identity checked (MAIL FROM, else HELO).
-- Asked only with DNS on.
local function Spf(ip, helo, mail_from, api)
  if not ip then return "none" end
  local sender, identity = mail_from, nil
  if sender and sender ~= "" then
    identity = "smtp.mailfrom=" .. (DomainOf(sender) or sender)
  elseif helo and match(helo, "^[%w-]+%.[%w.-]*%a$") then
    -- Only a domain name has a HELO policy: not an address literal nor "unknown".
    sender, identity = "postmaster@" .. helo, "smtp.helo=" .. helo
  else
    return "none"
  end
  -- The last argument is the time all its lookups may take together.
  return SPF_WORDS[resolve_spf(api, ip, sender, helo or "", DNS_TIMEOUT_MS)] or "none", DomainOf(sender),
         identity
end

-- Answers of the TXT questions of one Resolve, by lower-case name: the joined strings of each
-- record, false for a name that does not exist, nil when the question went unanswered.
local txt_answers = {}
function OnSampleTxtAnswer(answer)
  local name = lower(gsub(answer:GetDomain() or "", "%.$", ""))
  local status = answer:GetStatus()
  if status == Hostseek.DnsOk then
    local records = {}
    for i = 0, answer:GetRecordsCount() - 1 do
      local record = answer:GetRecord(i)
      local data = record and record:GetData()
      if data then records[#records + 1] = data end
    end
    txt_answers[name] = records
  elseif status == Hostseek.DnsHostNotFound then
    txt_answers[name] = false
  end
  return Hostseek.Continue
end

local function QueryTxt(names)
  txt_answers = {}
  if not Resolver or #names == 0 then return txt_answers end
  for _, name in ipairs(names) do Resolver:AddRequest(name, "TXT", "OnSampleTxtAnswer") end
  Resolver:Resolve(DNS_TIMEOUT_MS)
  return txt_answers
end

-- The methods of the DKIM parser and of its signature iterator, kept as those of the API
-- object: each class is always the same one.
local get_results, next_signature

local function Dkim(dns)
  local parser = DkimParser
  if not parser then return NOTHING end
  if not get_results then get_results = parser.GetResults end
  local it = get_results(parser)
  if not it then return NOTHING end
  if not next_signature then next_signature = it.GetNext end
  local signature = next_signature(it)
  if not signature then return NOTHING end
  local results, signatures, names = {}, {}, {}
  while signature do
    local domain, selector = Lower(signature:GetDomain()), Lower(signature:GetSelector())
    signatures[#signatures + 1] = {signature = signature, domain = domain, selector = selector}
    if signature:GetParseStatus() == 0 and domain ~= "" and selector ~= "" then
      names[#names + 1] = selector .. "._domainkey." .. domain
    end
    signature = next_signature(it)
  end
  local keys = dns and QueryTxt(names) or {}
  for _, s in ipairs(signatures) do
    local result
    if s.signature:GetParseStatus() ~= 0 then
      result = "permerror"
    else
      local records = keys[s.selector .. "._domainkey." .. s.domain]
      if not dns then
        result = "neutral (no DNS)"
      elseif records == nil then
        result = "temperror"
      elseif records == false or #records == 0 then
        result = "permerror"
      else
        local status = s.signature:Verify(records[1])
        if status == 0 then
          result = "pass"
        elseif DKIM_FAILURES[status] then
          result = "fail"
        elseif status == DKIM_TEMPORARY then
          result = "temperror"
        else
          result = "permerror"
        end
      end
    end
    results[#results + 1] = {result = result, domain = s.domain, selector = s.selector}
  end
  return results
end

-- The DMARC record of the From domain, else of its organizational domain; relaxed alignment.
-- The result and the policy (nil without a record, and both nil without a From domain) as two
-- values rather than a table made per check.
-- Asked only with a From domain and DNS on.
local function Dmarc(from, spf, spf_domain, dkim)
  local org = OrgDomain(from)
  local names = {"_dmarc." .. from}
  if org ~= from then names[#names + 1] = "_dmarc." .. org end
  local answers = QueryTxt(names)
  local record
  for _, name in ipairs(names) do
    for _, text in ipairs(answers[name] or {}) do
      if match(text, "^%s*v%s*=%s*DMARC1%s*;") then record = text break end
    end
    if record then break end
    if answers[name] == nil then return "temperror" end
  end
  if not record then return "none" end
  local policy = lower(match(record, ";%s*p%s*=%s*(%a+)") or "none")
  local pass = spf == "pass" and Aligned(spf_domain, from)
  for _, d in ipairs(dkim) do
    if d.result == "pass" and Aligned(d.domain, from) then pass = true end
  end
  return pass and "pass" or "fail", policy
end

-- The zones of one RBLS group (list_type) in the order the engine numbers them.
local function Zones(list_type)
  local zones = {}
  for _, group in ipairs(RBLS or {}) do
    if group.list_type == list_type then
      for _, z in ipairs(group) do
        if z.zone then zones[#zones + 1] = z.zone end
      end
    end
  end
  return zones
end

local function Listings(api, list_type, result)
  local listed = {}
  for i, zone in ipairs(Zones(list_type)) do
    local weight = result(api, i - 1)
    if weight and weight > 0 then listed[#listed + 1] = {zone = zone, weight = weight} end
  end
  return listed
end

-- The categories of a message whose filtration ran and found terms.
local function Categories(api)
  local found = {}
  for i = 1, #TERM_CATEGORIES do
    local category = TERM_CATEGORIES[i]
    if check_terms(api, category, false) then found[#found + 1] = category end
  end
  return found
end

-- Image signature kinds the rules ask the base for.
local IMAGE_TYPES = {{1, "md5"}}

-- The signature kinds found of a message whose image check ran.
local function Images(api)
  local hits = {}
  for i = 1, #IMAGE_TYPES do
    local t = IMAGE_TYPES[i]
    if imq_check(api, t[1], false) then hits[#hits + 1] = t[2] end
  end
  return hits
end

local function IpReputation(ip)
  if not IpAnalyzer or not IpUtils or not ip then return nil end
  local address = IpUtils.create_ip_v4()
  if not IpUtils.extract_ip_address(ip, address) then return nil end
  return IpAnalyzer:IsExternal(address) and "external" or "internal"
end

local function HasDkim(dkim, result)
  for i = 1, #dkim do
    if dkim[i].result == result then return true end
  end
  return false
end

local function HasCategory(categories, prefix)
  for i = 1, #categories do
    if sub(categories[i], 1, #prefix) == prefix then return true end
  end
  return false
end

-- The weights listed in a set of block-list answers.
local function ListedWeight(listed)
  local w = 0
  for i = 1, #listed do w = w + listed[i].weight end
  return w
end

-- The RFC 8601 line a receiving server adds: spf, dkim (one result per signature) and dmarc,
-- joined by one concatenation (a list of parts is only made for several signatures).
local function AuthenticationResults(spf_result, spf_identity, dkim_results, dmarc_result, dmarc_policy, from)
  local dkim = "dkim=none"
  if #dkim_results > 0 then
    local parts = {}
    for _, d in ipairs(dkim_results) do
      local text = "dkim=" .. d.result
      if d.domain and d.domain ~= "" then text = text .. " header.d=" .. d.domain end
      if d.selector and d.selector ~= "" then text = text .. " header.s=" .. d.selector end
      parts[#parts + 1] = text
    end
    dkim = concat(parts, "; ")
  end
  -- The parts that may be left out are empty texts, so that the line is one concatenation.
  local identity = spf_identity and " " .. spf_identity or ""
  if not dmarc_result then return "zaq.sample; spf=" .. spf_result .. identity .. "; " .. dkim .. "; dmarc=none" end
  local policy = dmarc_policy and " (p=" .. dmarc_policy .. ")" or ""
  return "zaq.sample; spf=" .. spf_result .. identity .. "; " .. dkim .. "; dmarc=" .. dmarc_result .. policy ..
         " header.from=" .. from
end

-- Every check, once per message, then the rules over the answers, in their order, as
-- ContentRules; some score by the answer. What the result headers show is returned (the
-- authentication line made here), not kept in a table made per check; the rest is only scored.
local function RunChecks(headers, api, fire)
  local ip, helo, mail_from = Envelope(api)
  -- Header's two calls, without a call of Header.
  local from
  if headers then
    set_iterator_start(headers)
    from = get_header_value(headers, "From")
  end
  local from_address = from and (match(from, "<([^>]+)>") or match(from, "[^%s]+@[^%s]+"))
  local from_domain = DomainOf(from_address)

  -- The usual answers, no terms and no image check, without a call. The empty category takes
  -- every term: a message without terms has none of any category.
  local categories, images = NOTHING, NOTHING
  if call_filter(api, false) == 0 and check_terms(api, "", false) then categories = Categories(api) end
  if call_imq(api) == 0 then images = Images(api) end
  -- The block lists' run answers whether the host turned DNS on; without it the rules ask
  -- nothing either.
  local dns = call_dns_checker(api) == 0
  local spf, spf_domain, spf_identity = "none (no DNS)", nil, nil
  if dns then spf, spf_domain, spf_identity = Spf(ip, helo, mail_from, api) end
  local dkim = Dkim(dns)
  -- Without a From domain there is no DMARC answer at all.
  local dmarc, policy
  if from_domain then
    if dns then
      dmarc, policy = Dmarc(from_domain, spf, spf_domain, dkim)
    else
      dmarc = "none (no DNS)"
    end
  end
  local dnsbl, surbl = NOTHING, NOTHING
  if dns then
    dnsbl = Listings(api, 1, dnsbl_result)
    surbl = Listings(api, 2, surbl_result)
  end
  local ip_reputation = ip and IpReputation(ip)
  local black_ip, white_ip = black_ip_listed(api), white_ip_listed(api)
  local black_email, white_email
  if from_address then
    black_email = black_email_listed(api, from_address)
    white_email = white_email_listed(api, from_address)
  end
  local black_phrases = black_phrases_found(api) and black_phrases_rate(api) or 0
  local white_phrases = white_phrases_found(api) and white_phrases_rate(api) or 0
  local local_store = check_local_base(api)

  -- Empty answers, the usual ones, are passed over without a call.
  if #categories > 0 then
    if HasCategory(categories, "Spam/") then fire("TERMS_SPAM_CATEGORY", 60) end
    if HasCategory(categories, "Test") then fire("TERMS_TEST_CATEGORY", 100) end
  end
  if #images > 0 then fire("IMAGE_SIGNATURE", 100) end
  if spf == "fail" then fire("SPF_FAIL", 40) end
  if spf == "softfail" then fire("SPF_SOFTFAIL", 15) end
  if #dkim > 0 and HasDkim(dkim, "fail") then fire("DKIM_FAIL", 30) end
  if dmarc == "fail" then
    fire("DMARC_FAIL", policy == "reject" and 60 or (policy == "quarantine" and 40 or 10))
  end
  if dmarc == "pass" then fire("DMARC_PASS", -20) end
  local w = #dnsbl > 0 and ListedWeight(dnsbl) or 0
  if w > 0 then fire("DNSBL_LISTED", w) end
  w = #surbl > 0 and ListedWeight(surbl) or 0
  if w > 0 then fire("SURBL_LISTED", w) end
  if black_ip then fire("USER_BLACK_IP", 1000) end
  if white_ip then fire("USER_WHITE_IP", -1000) end
  if black_email then fire("USER_BLACK_EMAIL", 1000) end
  if white_email then fire("USER_WHITE_EMAIL", -1000) end
  if black_phrases > 0 then fire("USER_BLACK_PHRASES", black_phrases) end
  if white_phrases > 0 then fire("USER_WHITE_PHRASES", -white_phrases) end
  -- A message the user stored as spam before.
  if local_store ~= 0 then fire("LOCAL_STORE", 1000) end
  -- Only a message with headers gets the result headers.
  local authentication = headers and AuthenticationResults(spf, spf_identity, dkim, dmarc, policy, from_domain)
  return categories, images, authentication, dnsbl, surbl, ip_reputation
end

local function Names(list, field)
  if #list == 0 then return "none" end
  local out = {}
  for i = 1, #list do
    local item = list[i]
    out[#out + 1] = field and item[field] or item
  end
  return concat(out, ", ")
end

local function Category(fired)
  if fired.GTUBE then return CATEGORY_TEST, "Test/GTUBE" end
  if fired.EXECUTABLE_ATTACHMENT then return CATEGORY_MALWARE, "Malware/Executable" end
  if fired.LINK_TEXT_MISMATCH or fired.URL_NUMERIC_HOST or fired.DMARC_FAIL then
    return CATEGORY_PHISHING, "Phishing"
  end
  return CATEGORY_SPAM, "Spam"
end


-- The info line of each rate under the thresholds in force: most checks have a rate that one
-- before had, and format costs more than the rest of the result headers. At most INFO_LINES
-- lines are kept.
local INFO_LINES = 256
local info_lines, info_spam_at, info_probable_at, info_count = {}, nil, nil, 0
local function InfoLine(rate, spam_at, probable_at)
  if spam_at ~= info_spam_at or probable_at ~= info_probable_at or info_count >= INFO_LINES then
    info_lines, info_spam_at, info_probable_at, info_count = {}, spam_at, probable_at, 0
  end
  local line = info_lines[rate]
  if line == nil then
    line = format("rate %d, spam at %d, probable spam at %d", rate, spam_at, probable_at)
    info_lines[rate] = line
    info_count = info_count + 1
  end
  return line
end

-- The rate and the fired rules of the check under way, set anew by each Interpret: one
-- function that every rule calls, not a closure made per check.
local check_api, rate, fired, names
local function Fire(name, weight)
  if names == NOTHING then
    -- The check's first rule: its lists (a check where nothing fires needs none).
    fired, names = {}, {}
  end
  rate = rate + weight
  fired[name] = true
  names[#names + 1] = name
  add_executed_rule(check_api, name, weight)
end

function Interpret(api)
  if not api_methods_read then ApiMethods(api) end
  check_api, rate, fired, names = api, 0, NOTHING, NOTHING
  local headers, subject, urls, types, files, has_date, has_message_id, recipients, gtube = ReadMessage(api)
  ContentRules(api, Fire, headers, subject, urls, types, files, has_date, has_message_id, recipients, gtube)
  local categories, images, authentication, dnsbl, surbl, ip_reputation = RunChecks(headers, api, Fire)
  -- math.max(-1000, math.min(1000, rate)) without the two calls.
  if not (rate < 1000) then rate = 1000 end
  if not (rate > -1000) then rate = -1000 end
  set_rate(api, rate)

  local text = get_attribute(api, SPAM_AT)
  local spam_at = text == option_texts[1] and option_numbers[1] or OptionOf(1, text)
  text = get_attribute(api, PROBABLE_AT)
  local probable_at = text == option_texts[2] and option_numbers[2] or OptionOf(2, text)
  local status, word = STATUS_NOT_SPAM, "not spam"
  if rate >= spam_at then
    status, word = STATUS_SPAM, "spam"
  elseif rate >= probable_at then
    status, word = STATUS_PROBABLE_SPAM, "probable spam"
  end
  set_register(api, REG_STATUS, status)
  set_register(api, REG_QUARANTINE, (status == STATUS_SPAM and fired.EXECUTABLE_ATTACHMENT) and 1 or 0)
  if status == STATUS_NOT_SPAM then
    set_register(api, REG_CATEGORY, CATEGORY_NONE)
  else
    local number, text = Category(fired)
    set_register(api, REG_CATEGORY, number)
    set_attribute(api, "CATEGORY", text)
  end

  if headers then
    local add = add_header
    add(headers, "X-Quorvane-Status", word)
    add(headers, "X-Quorvane-Method", "sample rules")
    -- InfoLine's usual answer, a line kept for these thresholds, without a call.
    add(headers, "X-Quorvane-Info", spam_at == info_spam_at and probable_at == info_probable_at and info_lines[rate]
                                    or InfoLine(rate, spam_at, probable_at))
    add(headers, "X-Quorvane-Rules", #names > 0 and concat(names, ", ") or "none")
    -- What RunChecks returned; an empty list, the usual answer, is "none" without a call.
    add(headers, "X-Quorvane-Authentication-Results", authentication)
    add(headers, "X-Quorvane-Categories", #categories > 0 and Names(categories) or "none")
    add(headers, "X-Quorvane-Image", #images > 0 and Names(images) or "none")
    add(headers, "X-Quorvane-Dnsbl", #dnsbl > 0 and Names(dnsbl, "zone") or "none")
    add(headers, "X-Quorvane-Surbl", #surbl > 0 and Names(surbl, "zone") or "none")
    add(headers, "X-Quorvane-Ip-Reputation", ip_reputation or "none")
    -- Mostly absent: tonumber is called only for a text.
    local message_cut, image_cut = get_attribute(api, "message_cut"), get_attribute(api, "image_cut")
    message_cut = message_cut ~= nil and tonumber(message_cut) == 1
    image_cut = image_cut ~= nil and tonumber(image_cut) == 1
    if message_cut or image_cut then
      add(headers, "X-Quorvane-Cut", message_cut and image_cut and "message_cut, image_cut"
                                     or message_cut and "message_cut" or "image_cut")
    end
  end
end

-- The sample program verifies the message's DKIM signatures and asks the IP analyzer.
function IsDkimEnabled() return true end
function IsIpAnalyzerEnabled() return true end
