// ZAQHeaders as the rules see it: the header editing object over a real instance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/content/result_headers.h"
#include "engine/scripting/binding_support.h"
#include "engine/scripting/engine_bindings.h"
#include "lua_test_support.h"

namespace {

using namespace scripting_test;

// GoogleTest builds a new fixture for each test, so headers added by one script cannot show up in
// the next.
class HeadersBindings : public EngineBindingsTest {
 protected:
  void SetUp() override {
    EngineBindingsTest::SetUp();
    // Lua gets the address of headers_ itself, under the class name that the receiver checks
    // compare. A test can therefore edit from Lua and read the outcome from headers_ in C++.
    SetGlobal("headers", &headers_, "ZAQHeaders");
  }
  ZAQHeaders headers_{ZAQDefaultAllocator(), nullptr};
};

TEST_F(HeadersBindings, AddedHeadersThroughEveryMethod) {
  // The lookups share one position: after SetIteratorStart the first GetHeaderValue for
  // X-Quorvane-Rate gives 42, the second 43 and the third nil. A lookup added between them would
  // shift the later results, so each block of reads begins with its own restart. An empty text
  // from RunLua means that no assert failed.
  EXPECT_EQ("", RunLua(L, "assert(headers:AddHeader('X-Quorvane-Rate', '42'))\n"
                          "assert(headers:AddHeader('X-Quorvane-Rate', '43'))\n"
                          "assert(headers:AddHeader('X-Other', 'a'))\n"
                          "assert(headers:HasHeader('x-quorvane-rate'))\n"
                          "assert(not headers:HasHeader('X-Missing'))\n"
                          // The occurrence counter is shared and restarts with SetIteratorStart.
                          "headers:SetIteratorStart()\n"
                          "assert(headers:GetHeaderValue('X-Quorvane-Rate') == '42')\n"
                          "assert(headers:GetHeaderValue('X-Quorvane-Rate', 0) == '43')\n"
                          "assert(headers:GetHeaderValue('X-Quorvane-Rate') == nil)\n"
                          // The added set, in order, as found, name, value.
                          "headers:SetIteratorStart()\n"
                          "local seen = {}\n"
                          "while true do\n"
                          "  local found, name, value = headers:GetNewHeader(nil, nil)\n"
                          "  if not found then break end\n"
                          "  seen[#seen + 1] = name .. '=' .. value\n"
                          "end\n"
                          "assert(table.concat(seen, ',') == 'X-Quorvane-Rate=42,X-Quorvane-Rate=43,X-Other=a',"
                          " table.concat(seen, ','))\n"
                          // SetHeader leaves one occurrence; DelHeader removes the name.
                          "assert(headers:SetHeader('X-Quorvane-Rate', '7'))\n"
                          "headers:SetIteratorStart()\n"
                          "assert(headers:GetHeaderValue('X-Quorvane-Rate') == '7')\n"
                          "assert(headers:GetHeaderValue('X-Quorvane-Rate') == nil)\n"
                          "headers:DelHeader('X-Other')\n"
                          "assert(not headers:HasHeader('X-Other'))\n"
                          "headers:SetIteratorStart()\n"
                          "local found, name, value = headers:GetHeaderFull(nil, nil)\n"
                          "assert(found and name == 'X-Quorvane-Rate' and value == '7')\n"
                          "assert(not headers:GetHeaderFull(nil, nil))\n"
                          // Numbers are texts; a code page that reads as a number is one.
                          "assert(headers:AddHeader('X-Number', 5))\n"
                          "headers:SetIteratorStart()\n"
                          "assert(headers:GetHeaderValue('X-Quorvane-Rate', '13') == '7')\n"
                          "headers:SetIteratorStart()\n"
                          "assert(headers:GetHeaderValue('X-Number') == '5')\n"));
  // Asked directly in C++, this shows that the script edited the fixture's instance and not a copy
  // held by Lua.
  EXPECT_TRUE(headers_.HasHeader("X-Quorvane-Rate"));
}

// A refused header is an ordinary false result, which a rule can test, and not a Lua error that
// would end the rule.
TEST_F(HeadersBindings, RulesCannotInjectHeaderLines) {
  // The doubled backslashes leave the escapes to Lua, so the value that reaches AddHeader holds a
  // real CR LF pair and then the text of a second header line.
  EXPECT_EQ("false", Eval(L, "headers:AddHeader('X-A', 'v\\r\\nBcc: victim@example.com')"));
  // A colon separates a header's name from its value, so a name that contains one is refused; here
  // the check runs through SetHeader.
  EXPECT_EQ("false", Eval(L, "headers:SetHeader('X-A: b', 'v')"));
  // nil gets past the argument check for a string, so the refusal comes from the operation and
  // reads false instead of an error text.
  EXPECT_EQ("false", Eval(L, "headers:AddHeader(nil, 'v')"));
  // The refused AddHeader must leave nothing behind, not even the name with a shortened value.
  EXPECT_FALSE(headers_.HasHeader("X-A"));
}

TEST_F(HeadersBindings, ArgumentErrors) {
  struct Error {
    const char* code;
    const char* text;
  };
  // A box of another class is no receiver, whatever it carries.
  SetGlobal("other", &headers_, "ContentEntityIterator");
  // The receiver counts as argument #1, so the value missing from AddHeader('a') is reported as
  // #3. A nil receiver gets past the class check and is caught by the separate 'self' check, hence
  // the different text in the last case.
  const std::vector<Error> cases = {
      {"headers.AddHeader(other, 'a', 'v')", "error in function 'AddHeader'.\n     argument #1 is 'ContentEntityIterator'; 'ZAQHeaders' expected.\n"},
      {"headers.GetHeaderValue(other, 'a')", "error in function 'GetHeaderValue'.\n     argument #1 is 'ContentEntityIterator'; 'ZAQHeaders' expected.\n"},
      {"headers:AddHeader({}, 'v')", "error in function 'AddHeader'.\n     argument #2 is 'table'; 'string' expected.\n"},
      {"headers:AddHeader('a')", "error in function 'AddHeader'.\n     argument #3 is '[no object]'; 'string' expected.\n"},
      {"headers:HasHeader('a', 'b')", "error in function 'HasHeader'.\n     argument #3 is 'string'; '[no object]' expected.\n"},
      {"headers:GetHeaderValue('a', 'x')", "error in function 'GetHeaderValue'.\n     argument #3 is 'string'; 'number' expected.\n"},
      {"headers.DelHeader('a')", "error in function 'DelHeader'.\n     argument #1 is 'string'; 'ZAQHeaders' expected.\n"},
      {"headers:SetIteratorStart(1)", "error in function 'SetIteratorStart'.\n     argument #2 is 'number'; '[no object]' expected.\n"},
      {"ZAQHeaders.HasHeader(nil, 'a')", "invalid 'self' in function 'HasHeader'"},
  };
  for (const Error& e : cases) {
    const std::string error = RunLua(L, e.code);
    // The search accepts any text around the message, such as a position that Lua puts in front of
    // it.
    EXPECT_NE(std::string::npos, error.find(e.text)) << e.code << "\n" << error;
  }
}

}  // namespace
