// Transfer decoders and encoded words from hostile bytes: separate and in-place output, and
// the words of a decoded value checked against its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/mime/decoded_words.h"
#include "engine/mime/issue_list.h"
#include "engine/mime/transfer_decoders.h"

namespace {

using Decoder = int (*)(unsigned char*, int, const unsigned char*, int);

// Decodes once into a separate buffer of exactly room bytes and once in place, where output and
// input are the same memory and the capacity is the whole input. In either form the result must
// lie between 0 and the capacity given. The decoded bytes are not compared here.
void Both(Decoder decode, const std::vector<unsigned char>& in, int room) {
  std::vector<unsigned char> out(static_cast<size_t>(room));
  const int n = decode(out.data(), room, in.data(), static_cast<int>(in.size()));
  if (n < 0 || n > room) abort();
  std::vector<unsigned char> buffer(in);
  const int m = decode(buffer.data(), static_cast<int>(buffer.size()), buffer.data(), static_cast<int>(buffer.size()));
  if (m < 0 || m > static_cast<int>(buffer.size())) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::vector<unsigned char> in(data, data + size);
  const int length = static_cast<int>(size);
  // The capacity depends on the input, so that decoding meets both short and ample buffers: a
  // first byte of 65 and 10 bytes of input give 65 % 16 + 10 / 2 = 6. One byte that is a multiple
  // of 16 gives 0, which the calls below raise to 1.
  const int room = size > 0 ? static_cast<int>(data[0] % 16) + length / 2 : 1;

  Both(mime_base64_decode, in, room > 0 ? room : 1);
  Both(mime_qp_decode, in, room > 0 ? room : 1);
  {
    // In place or not, and a run at a time or (the Q form, without "_") a byte at a time: the
    // same bytes.
    std::vector<unsigned char> apart(size + 1);
    // The spare byte in apart keeps its data() usable for an empty input; the capacity passed is
    // still length, as in the in-place call.
    const int n = mime_qp_decode(apart.data(), length, in.data(), length);
    std::vector<unsigned char> in_place(in);
    if (mime_qp_decode(in_place.data(), length, in_place.data(), length) != n ||
        (n > 0 && std::memcmp(apart.data(), in_place.data(), static_cast<size_t>(n)) != 0)) {
      abort();
    }
    // The Q form reads "_" as a blank while quoted-printable keeps it, so the two decoders can be
    // compared only on inputs without one.
    if (std::memchr(data, '_', size) == nullptr) {
      std::vector<unsigned char> q(kMimeQDecodeLimit);
      std::vector<unsigned char> qp(kMimeQDecodeLimit);
      // This decoder is given no capacity, so its buffer must hold kMimeQDecodeLimit bytes; the
      // other decoder gets that same limit as its capacity.
      const int a = mime_q_decode(q.data(), in.data(), length);
      const int b = mime_qp_decode(qp.data(), kMimeQDecodeLimit, in.data(), length);
      if (a != b || (a > 0 && std::memcmp(q.data(), qp.data(), static_cast<size_t>(a)) != 0)) abort();
    }
  }

  // Run again for all inputs, as the comparison above leaves out those with "_".
  std::vector<unsigned char> q(kMimeQDecodeLimit);
  if (mime_q_decode(q.data(), in.data(), length) > kMimeQDecodeLimit) abort();

  std::vector<unsigned char> uu(size + 4);
  const unsigned char* end = nullptr;
  char name[256];
  const int n = mime_uudecode(uu.data(), static_cast<int>(uu.size()), in.data(), &end, name, sizeof name, length);
  if (n < 0 || n > static_cast<int>(uu.size())) abort();
  // The end pointer is checked only when something was decoded; it may then equal the end of the
  // input but not pass it.
  if (n > 0 && (end == nullptr || end < in.data() || end > in.data() + size)) abort();
  std::vector<unsigned char> in_place(in);
  // The result is dropped: this run only exercises in-place output and the call without an end
  // pointer or a name buffer.
  mime_uudecode(in_place.data(), length, in_place.data(), nullptr, nullptr, 0, length);

  const std::string value(reinterpret_cast<const char*>(data), size);
  MimeIssueList issues(nullptr);
  DecodeWorkspace ws;
  ws.issues = &issues;
  DecodedWordsStore store(nullptr);
  // c_str() ends the value at its first NUL, so the value may be shorter than size; length still
  // bounds the decoded text from above. Entry 0 means that there is no decoded form to check.
  const int entry = decode_encoded_words(&ws, &store, value.c_str());
  if (entry != 0) {
    const unsigned char* e = store.entry(entry);
    if (e == nullptr) abort();
    const int text_length = DecodedWordsStore::EntryTextLength(e);
    if (text_length < 0 || text_length > length) abort();  // decoding never grows the value
    DecWordsIterator it;
    it.SetData(DecodedWordsStore::EntryWords(e));
    int word_length = 0;
    const char* charset = nullptr;
    int last = 0;
    for (int off = it.First(&word_length, &charset); off >= 0; off = it.Next(&word_length, &charset)) {
      // Words must come in order without overlap and stay within the text: after a word at 0 of
      // length 5, last is 5 and the next may start at 5 but not at 4.
      if (off < last || off + word_length > text_length || charset == nullptr) abort();
      last = off + word_length;
    }
  }
  return 0;
}
