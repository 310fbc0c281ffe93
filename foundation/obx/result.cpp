/*
 * Turns a result code into fixed English text by a linear search of one of two constant tables.
 * ResultCodeText picks the table from the facility bits, and Find supplies a fallback text when no
 * entry matches, so the caller gets a pointer to static storage that it must not free.
 * FormatResultCode puts the same text into a string of its own.
 */
#include "foundation/obx/result.h"

namespace obx {

namespace {

struct CodeText {
  result_t code;
  const char16_t* text;
};

constexpr CodeText kFrameworkTexts[] = {
    {0x00000000, u"No error"},
    {0x00000001, u"False"},
    {0x80000001, u"Interface not supported"},
    {0x80000040, u"Unexpected"},
    {0x80000041, u"Out of memory"},
    {0x80000042, u"Not supported"},
    {0x80000043, u"Not implemented"},
    {0x80000044, u"Buffer too small"},
    {0x80000045, u"Access denied"},
    {0x80000046, u"Invalid argument"},
    {0x8000004A, u"Not matched"},
    {0x8000004B, u"Unspecified error"},
    {0x8000004C, u"Not found"},
    {0x8000004D, u"Found"},
    {0x8000004F, u"Locked"},
    {0x80000050, u"Not locked"},
    {0x80000051, u"Operation cancelled"},
    {0x80000057, u"Method not found"},
    {0x80000058, u"Stack is empty"},
    {0x80000059, u"Media error"},
    {0x8000005A, u"Invalid signature"},
    {0x8000005B, u"Invalid version"},
    {0x8000005C, u"Invalid size"},
    {0x8000005D, u"Invalid type"},
    {0x8000005E, u"Invalid index"},
    {0x80000062, u"Out of space"},
    {0x80000063, u"Not ready"},
    {0x80000064, u"Less than"},
    {0x80000065, u"More than"},
    {0x80000066, u"Prohibited"},
    {0x80000067, u"Already done"},
    {0x80000068, u"Need reboot"},
    {0x80000069, u"Bases corrupted"},
    {0x8000006A, u"Invalid state"},
    {0x8000006B, u"Not initialized"},
    {0x8000006C, u"Insufficient resources"},
    {0x80000071, u"Invalid result"},
    {0x80000072, u"Unknown exception"},
    {0x80000076, u"Meta information not found"},
    {0x80000180, u"Property not found"},
    {0x80000221, u"Operation timeout"},
};

// An entry here must have 1 in bits 16 to 30, the test that selects this table; with another
// facility it would not be found.
constexpr CodeText kPlatformTexts[] = {
    {0x80010100, u"Unspecified platform error"},
    {0x80010101, u"Invalid handle"},
    {0x80010102, u"File not found"},
    {0x80010103, u"Path not found"},
    {0x80010104, u"Sharing violation"},
    {0x80010105, u"Already exists"},
    {0x80010106, u"Wait abandoned"},
    {0x80010107, u"Symbol not found"},
    {0x80010108, u"Sxs is incorrect"},
    {0x80010109, u"Invalid path name"},
    {0x80010110, u"Cannot open an anonymous level security token"},
    {0x80010111, u"Password is invalid"},
    {0x80010112, u"Module not found"},
    {0x80010113, u"System image bad signature"},
};

template <size_t N>
const char16_t* Find(const CodeText (&table)[N], result_t code, const char16_t* otherwise) {
  // Codes are compared whole, top bit included, so 0x00000001 and 0x80000001 stay distinct
  // entries.
  for (const CodeText& entry : table) {
    if (entry.code == code) return entry.text;
  }
  return otherwise;
}

}  // namespace

const char16_t* ResultCodeText(result_t code) {
  // The mask drops the top bit: 0x80010102 shifted is 0x8001, masked 1, so the platform table
  // answers "File not found". 0x80000046 gives 0 and goes to the framework table, as does a
  // facility above 1.
  if (((code >> 16) & 0x7FFF) == 1) {
    return Find(kPlatformTexts, code, u"Unknown platform result code");
  }
  return Find(kFrameworkTexts, code, u"Unknown result code");
}

types::wstring_t FormatResultCode(result_t code) { return types::wstring_t(ResultCodeText(code)); }

}  // namespace obx
