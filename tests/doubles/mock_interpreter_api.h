// GoogleMock double of InterpreterAPI for code that runs on a check context (the Lua bindings,
// the checks) before the message check context exists.
#pragma once

#include <gmock/gmock.h>

#include "zaq/interpreter_api.h"

// Lets a test script what code running on a check context sees and verify which calls it makes. No
// method has behaviour of its own: each call goes to GoogleMock, which looks for a matching
// EXPECT_CALL or ON_CALL set beforehand and otherwise returns the default of the return type (0,
// false, null). The methods share no state, so a value set through one is not seen through another
// unless the test's actions connect them. Expectations must be set before the code under test runs
// and are verified when the mock is destroyed.
class MockInterpreterAPI : public virtual InterpreterAPIEx {
 public:
  // Both arguments are plain C strings, which GoogleMock compares by address when given a bare
  // pointer or literal. Match them with StrEq so that equal text at another address is accepted;
  // the same holds for each const char* parameter below.
  MOCK_METHOD(bool, SetAttribute, (const char* name, const char* value), (override));
  MOCK_METHOD(const char*, GetAttribute, (const char* name), (override));
  MOCK_METHOD(bool, DelAttribute, (const char* name), (override));
  MOCK_METHOD(void, DelAllAttributes, (), (override));
  // Nothing is stored: after SetRegister(3, 7), GetRegister(3) still gives 0 unless an action
  // supplies the 7. Code that reads back what it wrote needs a small fake behind these three
  // methods.
  MOCK_METHOD(int32_t, GetRegister, (uint32_t index), (override));
  MOCK_METHOD(bool, SetRegister, (uint32_t index, int32_t value), (override));
  MOCK_METHOD(bool, AddRegister, (uint32_t index, int32_t delta), (override));
  MOCK_METHOD(int32_t, GetRate, (), (override));
  MOCK_METHOD(bool, SetRate, (int32_t rate), (override));
  MOCK_METHOD(bool, AddRate, (int32_t delta), (override));
  // By default this returns null and leaves *length as the caller had it. An action that returns
  // text must also set the length, for instance with SetArgPointee<0>, and the text must outlive
  // its use by the code under test.
  MOCK_METHOD(const char*, GetPrologRAW, (size_t* length), (override));
  MOCK_METHOD(const char*, GetEpilogRAW, (size_t* length), (override));
  MOCK_METHOD(const char*, GetSubjectUTF8, (size_t* length), (override));
  MOCK_METHOD(const char*, GetHeadersRAW, (size_t* length), (override));
  MOCK_METHOD(size_t, GetMsgSize, (), (override));
  MOCK_METHOD(size_t, GetMsgBodySize, (), (override));
  // Starting the iteration does not rewind anything, since the mock has no cursor. A loop that
  // reads GetMsgUrl until null is scripted there, for example two WillOnce returns followed by a
  // null one; unscripted, it ends at the first call.
  MOCK_METHOD(void, MsgUrlsIteratorStart, (bool distinct), (override));
  MOCK_METHOD(size_t, GetMsgUrlsCount, (), (override));
  MOCK_METHOD(size_t, GetMsgUrlsCountWithoutDups, (), (override));
  MOCK_METHOD(const char*, GetMsgUrl, (size_t* length), (override));
  MOCK_METHOD(void, MsgPartsIteratorStart, (int32_t type), (override));
  MOCK_METHOD(const char*, GetMsgPartData, (size_t* length), (override));
  MOCK_METHOD(const void*, GetMsgPartCFResult, (size_t* length), (override));
  MOCK_METHOD(const mime::Attachment*, GetMsgPartAttachment, (), (override));
  MOCK_METHOD(Features::IHtmlFeaturesReader*, GetHtmlFeatures, (), (override));
  MOCK_METHOD(ContentEntityIterator*, GetCEIterator, (), (override));
  MOCK_METHOD(int32_t, GetCategoryID, (const char* category_path), (override));
  // The result pointer is only passed to matchers and actions, so a test may hand out the address
  // of some object of its own from GetMsgPartCFResult and expect that same address here.
  MOCK_METHOD(int32_t, GetCategoryIDFromMsgPartData, (const void* cf_result, int32_t index), (override));
  MOCK_METHOD(bool, CheckRecentTerms, (bool* found_flag), (override));
  // The answer comes back in two places, the return value and the flag. An unscripted call returns
  // false and leaves the flag untouched, so script both; the flag is argument 1 here, but argument
  // 0 in CheckRecentTerms.
  MOCK_METHOD(bool, CheckTermsByCategory, (const char* category, bool* found_flag), (override));
  MOCK_METHOD(const char*, GetMD5OfWorkedTermsByCategory, (const char* category), (override));
  MOCK_METHOD(const char*, GetMD5OfRecentSamples, (), (override));
  MOCK_METHOD(ZAQHeaders*, GetHeaders, (int32_t entity_index), (override));
  // Returned by value, as are query_res_t and ShinglesArr below. GoogleMock can make up a default
  // answer only for a default-constructible type; for others an action or DefaultValue is needed.
  MOCK_METHOD(ReceivedIterator, GetReceivedIterator, (), (override));
  MOCK_METHOD(int32_t, CallDNSChecker, (), (override));
  MOCK_METHOD(int32_t, CallFilter, (bool* has_run), (override));
  MOCK_METHOD(int32_t, CallIMQ, (), (override));
  MOCK_METHOD(bool, IMQCheck, (int32_t type, bool* found), (override));
  MOCK_METHOD(bool, ImqCheckCustomSignature, (const char* signature, int32_t type, bool* found), (override));
  MOCK_METHOD(bool, IsIPLocalOrZero, (), (override));
  MOCK_METHOD(int32_t, CallKWY, (), (override));
  MOCK_METHOD(bool, KWYSendNotify, (uint32_t a, int32_t b), (override));
  MOCK_METHOD(bool, KWYMatch, (uint32_t kind), (override));
  MOCK_METHOD(uint32_t, KWYSpamWeight, (), (override));
  MOCK_METHOD(int32_t, KWYPrepareChecksums, (), (override));
  MOCK_METHOD(int32_t, SetKwy1Enabled, (bool on), (override));
  MOCK_METHOD(int32_t, SetKwy2Enabled, (bool on), (override));
  MOCK_METHOD(const ZAQEnvelope*, GetEnvelope, (), (override));
  MOCK_METHOD(query_res_t, KWY2GetQuery, (uint32_t index), (override));
  MOCK_METHOD(int32_t, KWYMakeShinglesFromMIME, (uint32_t limit), (override));
  MOCK_METHOD(ShinglesArr, GetBuiltShingles, (), (override));
  MOCK_METHOD(size_t, KWYShortShinglesDistanceForResponse, (size_t query_number, size_t hash_number), (override));
  MOCK_METHOD(int32_t, KWYIndexInDBForResponse, (size_t query_number, size_t hash_number), (override));
  MOCK_METHOD(uint32_t, KWY2ProtocolVersion, (), (override));
  MOCK_METHOD(int32_t, CheckQuarantineCRC, (uint32_t crc), (override));
  MOCK_METHOD(bool, DNSChecker_IsMailFromRoutable, (), (override));
  MOCK_METHOD(bool, DNSChecker_IPFromNotInDNS, (), (override));
  MOCK_METHOD(int32_t, DNSChecker_UserDNSBLResult, (), (override));
  MOCK_METHOD(int32_t, DNSChecker_DNSBLResult, (int32_t zone_index), (override));
  MOCK_METHOD(int32_t, DNSChecker_UserSURBLResult, (), (override));
  MOCK_METHOD(int32_t, DNSChecker_SURBLResult, (int32_t zone_index), (override));
  MOCK_METHOD(int32_t, DNSChecker_ZAQSURBLResult, (int32_t zone_index), (override));
  MOCK_METHOD(int32_t, DNSChecker_SPFResult, (), (override));
  MOCK_METHOD(uint32_t, ResolveSpf, (const char* client_address, const char* mail_from, const char* helo_name, uint32_t flags), (override));
  MOCK_METHOD(bool, IPInUserBlackIPList, (), (override));
  MOCK_METHOD(bool, IPInUserWhiteIPList, (), (override));
  MOCK_METHOD(bool, EmailInUserBlackEmailList, (const char* address), (override));
  MOCK_METHOD(bool, EmailInUserWhiteEmailList, (const char* address), (override));
  MOCK_METHOD(int32_t, UserBlackPhrasesFoundInTextRate, (), (override));
  MOCK_METHOD(bool, UserBlackPhrasesFoundInText, (), (override));
  MOCK_METHOD(int32_t, UserWhitePhrasesFoundInTextRate, (), (override));
  MOCK_METHOD(bool, UserWhitePhrasesFoundInText, (), (override));
  MOCK_METHOD(int32_t, CloudSetRequestString, (const char* key, const char* value), (override));
  MOCK_METHOD(int32_t, SendToCloud, (uint32_t seconds), (override));
  MOCK_METHOD(int32_t, CloudGetAnswer1, (int32_t* answer), (override));
  MOCK_METHOD(const char*, CloudGetAnswerString, (const char* key), (override));
  MOCK_METHOD(int32_t, CloudGetKWY2Result, (), (override));
  MOCK_METHOD(int32_t, CloudSendNotify, (uint32_t status, uint32_t method, int32_t rate), (override));
  MOCK_METHOD(int32_t, CloudSetNotifyString, (const char* key, const char* value), (override));
  // On a plain mock an unexpected log line only prints a GoogleMock warning. Wrap the mock in
  // NiceMock to silence it, or in StrictMock to make it fail the test.
  MOCK_METHOD(void, Logger, (uint32_t level, const char* text), (override));
  MOCK_METHOD(int32_t, AddExecutedRule, (const char* rule_id, int32_t weight), (override));
  MOCK_METHOD(int32_t, GetDNSBLResultCount, (), (override));
  MOCK_METHOD(const char*, GetDNSBLResult, (int32_t index), (override));
  MOCK_METHOD(int32_t, GetDNSErrorsCount, (), (override));
  MOCK_METHOD(const char*, GetDNSError, (int32_t index), (override));
  MOCK_METHOD(double, CheckLocalBase, (), (override));
  MOCK_METHOD(int32_t, InitVondrelRules, (), (override));
  // The flag is argument 2, so an action that reports a match uses SetArgPointee<2> together with
  // the return code.
  MOCK_METHOD(int32_t, MatchAtLeastShingles, (int32_t count, uint32_t document_id, bool* found), (override));
  MOCK_METHOD(int32_t, SaveDocumentStatistics, (const char* statistics), (override));
  MOCK_METHOD(uspoofing::Checker*, GetSpoofChecker, (), (override));
};
