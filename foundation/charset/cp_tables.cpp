#include "foundation/charset/cp_tables.h"

#include <mutex>

#include "zaq/txmorph.h"

namespace {

#include "foundation/charset/cp_tables.inc"

struct Identity {
  uint8_t v[256];
};
const Identity& IdentityTable() {
  static const Identity table = [] {
    Identity t{};
    for (int i = 0; i < 256; ++i) t.v[i] = static_cast<uint8_t>(i);
    return t;
  }();
  return table;
}

// The code pages that meet through windows-1251.
constexpr int32_t kCyrillic[4] = {TXM_CHARSET_KOI8_R, TXM_CHARSET_IBM866,
                                  TXM_CHARSET_X_MAC_CYRILLIC, TXM_CHARSET_ISO_8859_5};
const uint8_t* const kTo1251[4] = {kKoi8rTo1251, kIbm866To1251, kMacCyrillicTo1251,
                                   kIso88595To1251};
const uint8_t* const kFrom1251[4] = {kCp1251ToKoi8r, kCp1251ToIbm866, kCp1251ToMacCyrillic,
                                     kCp1251ToIso88595};

int CyrillicIndex(int32_t id) {
  for (int i = 0; i < 4; ++i) {
    if (kCyrillic[i] == id) return i;
  }
  return -1;
}

// Built once on first use and kept; call_once makes a concurrent first use wait.
const uint8_t* ComposedTable(int from, int to) {
  static uint8_t tables[4][4][256];
  static std::once_flag built[4][4];
  std::call_once(built[from][to], [from, to] {
    for (int b = 0; b < 256; ++b) tables[from][to][b] = kFrom1251[to][kTo1251[from][b]];
  });
  return tables[from][to];
}

}  // namespace

const uint8_t* CharsetByteTable(int32_t from, int32_t to) {
  if (from != to) {
    int f = CyrillicIndex(from), t = CyrillicIndex(to);
    if (from == TXM_CHARSET_WINDOWS_1251 && t >= 0) return kFrom1251[t];
    if (to == TXM_CHARSET_WINDOWS_1251 && f >= 0) return kTo1251[f];
    if (f >= 0 && t >= 0) return ComposedTable(f, t);
  }
  return IdentityTable().v;
}

uint8_t CharsetReverseByte(int32_t target, uint32_t code_point) {
  const uint8_t* const* pages;
  switch (target) {
    case TXM_CHARSET_WINDOWS_1251: pages = kReverseCp1251; break;
    case TXM_CHARSET_WINDOWS_1252: pages = kReverseCp1252; break;
    case TXM_CHARSET_X_MAC_CYRILLIC: pages = kReverseMacCyrillic; break;
    case TXM_CHARSET_IBM866: pages = kReverseIbm866; break;
    case TXM_CHARSET_KOI8_R: pages = kReverseKoi8r; break;
    case TXM_CHARSET_ISO_8859_5: pages = kReverseIso88595; break;
    default: return '?';
  }
  if (code_point > 0xFFFF) return '?';
  const uint8_t* page = pages[code_point >> 8];
  return page != nullptr ? page[code_point & 0xFF] : '?';
}

const int* CharsetExpatMap(int32_t id) {
  switch (id) {
    case TXM_CHARSET_WINDOWS_1251: return kExpatMapCp1251;
    case TXM_CHARSET_WINDOWS_1252: return kExpatMapCp1252;
    case TXM_CHARSET_X_MAC_CYRILLIC: return kExpatMapMacCyrillic;
    case TXM_CHARSET_IBM866: return kExpatMapIbm866;
    case TXM_CHARSET_KOI8_R: return kExpatMapKoi8r;
    case TXM_CHARSET_ISO_8859_5: return kExpatMapIso88595;
    default: return nullptr;
  }
}
