-- The configuration chunk of the sample rule program: the filter options a host may change
-- per check (the rules read them back as the attributes INTERNAL_ATTRIBUTE_<id>) and the
-- default DNS block-list zones.

OptionsDefault = {
  {id = 1, key = "SpamRateThreshold", default = 100, min = 1, max = 1000, default_str = "100"},
  {id = 2, key = "ProbableSpamRateThreshold", default = 50, min = 1, max = 1000, default_str = "50"},
  {id = 3, key = "ManyRecipients", default = 10, min = 1, max = 10000, default_str = "10"},
  {id = 4, key = "ManyUrls", default = 20, min = 1, max = 10000, default_str = "20"},
}

-- list_type 1: client-address block lists (DNSBL); 2: URL-domain block lists (SURBL).
RBLS = {
  {list_type = 1,
    {zone = "zen.spamhaus.org", weight = 100},
    {zone = "bl.spamcop.net", weight = 50},
  },
  {list_type = 2,
    {zone = "multi.surbl.org", weight = 100},
  },
}

-- The sample rules ask no DNS questions, so there is nothing to register per session.
function PreprocessDNS(context)
end
