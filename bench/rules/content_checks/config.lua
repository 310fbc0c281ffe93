-- The same configuration as the plain program.
OptionsDefault = {
  {id = 1, key = "SpamRateThreshold", default = 100, min = 1, max = 1000, default_str = "100"},
}
RBLS = {}
function PreprocessDNS(context)
end
