// Fields of the hash and shingle records: conversions, arrays, embedded records, and the
// read-only pointers, texts and allocation sizes with the clamped counts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/content/shingles.h"
#include "engine/scripting/binding_support.h"
#include "engine/scripting/engine_bindings.h"
#include "lua_test_support.h"
#include "zaq/interpreter_api.h"

namespace {

using namespace scripting_test;

class RecordBindings : public EngineBindingsTest {
 protected:
  void SetUp() override {
    EngineBindingsTest::SetUp();

    std::memset(&query_, 0, sizeof query_);
    SetGlobal("q", &query_, "query_res_t");

    chunks_[0] = {0, 2, 0, 2, &chunks_[1]};
    chunks_[1] = {3, 5, 3, 2, nullptr};
    sarr_[0] = {11, &chunks_[0]};
    sarr_[1] = {22, &chunks_[1]};
    sarr_[2] = {33, nullptr};
    set_ = {};
    set_.sarr = sarr_;
    set_.num_alloc = 3;
    set_.num = 2;
    set_.nt.ntxt = ntxt_;
    set_.nt.size_alloc = sizeof ntxt_;
    set_.nt.len = 6;
    set_.nt.utxt = nullptr;
    set_.nt.chunks_pool = chunks_;
    set_.nt.chunks_alloc = 2;
    set_.nt.chunks_used = 2;
    SetGlobal("s", &set_, "shingles");
  }

  query_res_t query_;
  char ntxt_[8] = "ab cd ";
  chunk_ref chunks_[2];
  shingle sarr_[3];
  shingles set_;
};

TEST_F(RecordBindings, HashRecordsReadAndWriteThroughArraysAndEmbeddedRecords) {
  query_.hset[2].hashes[99] = 7;
  query_.hres[4].nips[2] = 9;
  ASSERT_EQ("", RunLua(L,
                       "assert(q.hset[2].hashes[99] == 7 and q.hres[4].nips[2] == 9)\n"
                       "q.hset[2].hashes[0] = 4294967297\n"  // saturated to 32 bits
                       "q.hres[4].nips[0] = 65537\n"
                       "q.status = -1.9\n"
                       "q.sh_ver = 3\n"
                       // The first element sits at the query's address; both keep their types.
                       "local first = q.hres[0]\n"
                       "first.status = CL_STAT_SPAM\n"
                       "first.flags = FL_CLUST_EXP_HASHES\n"
                       "assert(tolua.type(first) == 'hashes_res_t' and tolua.type(q) == 'query_res_t')\n"
                       "q.hres[3] = q.hres[0]\n"
                       "local h = q.hset[1].hh\n"
                       "h.nh = 7 h.ncopies = 5 h.flags = 257\n"
                       "q.hset[5].hh = h\n"
                       "q.hset[6] = q.hset[2]\n"));
  EXPECT_EQ(4294967295u, query_.hset[2].hashes[0]);
  EXPECT_EQ(65535u, query_.hres[4].nips[0]);
  EXPECT_EQ(-1, query_.status);
  EXPECT_EQ(3u, query_.sh_ver);
  EXPECT_EQ(2u, query_.hres[0].status);
  EXPECT_EQ(2u, query_.hres[3].flags);
  EXPECT_EQ(7u, query_.hset[5].hh.nh);
  EXPECT_EQ(5u, query_.hset[5].hh.ncopies);
  EXPECT_EQ(255u, query_.hset[5].hh.flags);
  EXPECT_EQ(7u, query_.hset[6].hashes[99]);
}

TEST_F(RecordBindings, HashCountsStayWithinTheSet) {
  ASSERT_EQ("", RunLua(L, "q.hset[0].hh.nh = 200 q.hset[0].hh.nh_real = 65535 q.hset[1].hh.nh = 100\n"));
  EXPECT_EQ(100u, query_.hset[0].hh.nh);
  EXPECT_EQ(100u, query_.hset[0].hh.nh_real);
  EXPECT_EQ(100u, query_.hset[1].hh.nh);
  // A header copied in whole is clamped the same way.
  hashes_hdr_t wide{255, 0, 1000, 0};
  tolua_pushusertype(L, &wide, "hashes_hdr_t");
  lua_setglobal(L, "wide");
  ASSERT_EQ("", RunLua(L, "q.hset[2].hh = wide"));
  EXPECT_EQ(100u, query_.hset[2].hh.nh);
  EXPECT_EQ(100u, query_.hset[2].hh.nh_real);
}

TEST_F(RecordBindings, ShinglesReadButCannotAimTheEngine) {
  EXPECT_EQ("11 22 nil nil nil", Eval(L, "s:GetShingle(0).hv .. ' ' .. s:GetShingle('1').hv .. ' ' .. "
                                         "tostring(s:GetShingle(2)) .. ' ' .. tostring(s:GetShingle(-1)) .. ' ' .. "
                                         "tostring(s:GetShingle(2^64))"));
  EXPECT_EQ("true", Eval(L, "s.sarr == s:GetShingle(0)"));
  EXPECT_EQ("3 5 nil", Eval(L, "s.sarr.chunk.next.s_pos .. ' ' .. s:GetShingle(1).chunk.e_pos .. ' ' .. "
                               "tostring(s:GetShingle(1).chunk.next)"));
  EXPECT_EQ("ab cd |6|8|nil|2", Eval(L, "s.nt.ntxt .. '|' .. s.nt.len .. '|' .. s.nt.size_alloc .. '|' .. "
                                        "tostring(s.nt.utxt) .. '|' .. s.nt.chunks_pool.next.olen"));

  // Counts are clamped to what was allocated.
  ASSERT_EQ("", RunLua(L, "s.num = 10 s.nt.len = 1000 s.nt.chunks_used = 99 s:GetShingle(0).hv = 5"));
  EXPECT_EQ(3, set_.num);
  EXPECT_EQ(7, set_.nt.len);  // the last byte of the block is the text's NUL
  EXPECT_EQ(2, set_.nt.chunks_used);
  EXPECT_EQ(5u, sarr_[0].hv);
  EXPECT_EQ("33", Eval(L, "s:GetShingle(2).hv"));
  ASSERT_EQ("", RunLua(L, "s.num = -5 s.nt.len = -1"));
  EXPECT_EQ(0, set_.num);
  EXPECT_EQ(0, set_.nt.len);
  EXPECT_EQ("nil", Eval(L, "s:GetShingle(0)"));
  // A count the engine left above the allocation does not widen GetShingle.
  set_.num = 50;
  EXPECT_EQ("nil", Eval(L, "s:GetShingle(3)"));

  for (const char* field : {"s.sarr = nil", "s.num_alloc = 9", "s.nt = s.nt", "s.nt.ntxt = 'x'",
                            "s.nt.utxt = 'x'", "s.nt.ulen = 1", "s.nt.size_alloc = 99",
                            "s.nt.chunks_alloc = 9", "s.nt.chunks_pool = nil", "s.sarr.chunk = nil",
                            "s.sarr.chunk.next = nil", "s.sarr.chunk.s_pos = 100", "s.sarr.chunk.olen = 100"}) {
    std::string error = RunLua(L, field);
    EXPECT_NE(std::string::npos, error.find("is read-only")) << field << ": " << error;
  }
  EXPECT_EQ(sarr_, set_.sarr);
  EXPECT_EQ(3, set_.num_alloc);
  EXPECT_EQ(ntxt_, set_.nt.ntxt);
  EXPECT_EQ(0, chunks_[0].s_pos);
}

TEST_F(RecordBindings, ErrorTexts) {
  // Errors of field setters carry no position: tolua++ calls them from its metamethod.
  struct Error {
    const char* code;
    const char* text;
    const char* where = "eval:1: ";
  };
  const std::vector<Error> cases = {
      {"q.hset[0].hashes[100]", "array indexing out of range."},
      {"q.hset[0].hashes[-1]", "array indexing out of range."},
      {"q.hres[10]", "array indexing out of range."},
      {"q.hres[0].nips[3]", "array indexing out of range."},
      {"q.hset[0].hashes['x']", "invalid type in array indexing.\n     value is 'string'; 'number' expected.\n"},
      {"(function() q.hres[0].nips[0] = 'x' end)()", "invalid type in variable assignment.\n     value is 'string'; 'number' expected.\n"},
      {"(function() q.status = 'x' end)()", "invalid type in variable assignment.\n     value is 'string'; 'number' expected.\n", ""},
      {"(function() q.hset[1].hh = nil end)()", "invalid type in variable assignment.\n     value is 'nil'; 'value' expected.\n", ""},
      {"(function() q.hres[1] = nil end)()", "invalid type in variable assignment.\n     value is 'nil'; 'value' expected.\n"},
      {"(function() q.hres[1] = q.hset[1] end)()", "invalid type in variable assignment.\n     value is 'hashes_set_t'; 'hashes_res_t' expected.\n"},
      {"s:GetShingle()", "error in function 'GetShingle'.\n     argument #2 is '[no object]'; 'number' expected.\n"},
      {"s:GetShingle(0, 1)", "error in function 'GetShingle'.\n     argument #3 is 'number'; '[no object]' expected.\n"},
      {"shingles.GetShingle(nil, 0)", "invalid 'self' in function 'GetShingle'"},
      {"hashes_hdr_t.nh", "invalid 'self' in accessing variable 'nh'"},
  };
  for (const Error& c : cases) EXPECT_EQ(std::string("error: ") + c.where + c.text, Eval(L, c.code)) << c.code;
}

}  // namespace
