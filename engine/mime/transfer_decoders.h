// Body and encoded-word decoders. Each may work in place (out == in): the output never
// overtakes the input. They read at most in_length bytes and write at most the stated room.
#pragma once

#include <cstdint>

constexpr int kMimeQDecodeLimit = 975;

// Standard alphabet; other bytes are skipped; "=" ends the input. Stops when out is full.
int mime_base64_decode(unsigned char* out, int out_capacity, const unsigned char* in,
                       int in_length);

// "=XX" escapes and soft line breaks; a malformed "=" stays. Stops when out is full.
int mime_qp_decode(unsigned char* out, int out_capacity, const unsigned char* in,
                   int in_length);

// The RFC 2047 "Q" form: quoted-printable plus "_" for a blank; at most 975 bytes out.
int mime_q_decode(unsigned char* out, const unsigned char* in, int in_length);

// One uuencoded block from "begin" to "end": the decoded length, or 0 on any format error.
// *end receives the position after the "end" line; the file name is copied to name when
// name_capacity exceeds its length.
int mime_uudecode(unsigned char* out, int out_capacity, const unsigned char* in,
                  const unsigned char** end, char* name, int name_capacity, int in_length);
