-- The configuration chunk of the sample rule program: the filter options a host may change
-- per check (the rules read them back as the attributes INTERNAL_ATTRIBUTE_<id>) and the
-- default DNS block-list zones (the sample zones that ./scripts/run serves on the loopback).

OptionsDefault = {
  {id = 1, key = "SpamRateThreshold", default = 100, min = 1, max = 1000, default_str = "100"},
  {id = 2, key = "ProbableSpamRateThreshold", default = 50, min = 1, max = 1000, default_str = "50"},
  {id = 3, key = "ManyRecipients", default = 10, min = 1, max = 10000, default_str = "10"},
  {id = 4, key = "ManyUrls", default = 20, min = 1, max = 10000, default_str = "20"},
}

-- list_type 1: client-address block lists (DNSBL); 2: URL-domain block lists (SURBL).
RBLS = {
  {list_type = 1,
    {zone = "dnsbl.zaq.test", weight = 100},
  },
  {list_type = 2,
    {zone = "surbl.zaq.test", weight = 100},
  },
}

-- The block-list zones of RBLS, registered for the DNS checks of the session's messages.
function PreprocessDNS(context)
  for _, group in ipairs(RBLS) do
    for _, z in ipairs(group) do context:DNSChecker_AddRBL(z.zone, z.weight) end
    context:DNSChecker_EndOfRBLs(group.list_type)
  end
end
