-- A rule program that gives a verdict from the message size; the baseline of content_checks.
OptionsDefault = {
  {id = 1, key = "SpamRateThreshold", default = 100, min = 1, max = 1000, default_str = "100"},
}
RBLS = {}
function PreprocessDNS(context)
end
