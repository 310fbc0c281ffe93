// The version-2 client: signed hash-set queries over UDP, up to eight in flight, the server
// choice over "kwy2.map", replies with two retransmission passes, and the statistics.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugins/kwy/kwy2_map.h"
#include "zaq/kwy.h"

namespace kwy {

constexpr size_t kKwy2HeaderSize = 48;
constexpr size_t kKwy2TrailerSize = 16;
constexpr size_t kKwy2MaxPacket = 512;
constexpr size_t kKwy2MaxSetsBytes = 496;  // where the sets must end
constexpr int kKwy2MaxInFlight = 8;
constexpr int kKwy2MaxSets = 10;
constexpr size_t kKwy2ResultSize = 28;

int32_t Kwy2Init(Kwy2Client* state);
void Kwy2Close(Kwy2Client* state);
uint16_t Kwy2PackQuery(Kwy2Client* state, uint8_t flags, const Kwy2QueryEntry* entries,
                       int32_t count, const Kwy2QueryBlock* block, uint8_t* buffer, int32_t size);
int32_t Kwy2SendQuery(Kwy2Client* state, uint8_t flags, const Kwy2QueryEntry* entries,
                      int32_t count, const Kwy2QueryBlock* block);
// The number of queries answered (a second reply to a query overwrites its record and does not
// end the wait for the others), -1 on failure; the batch is empty afterwards.
int32_t Kwy2ReceiveReply(Kwy2Client* state, Kwy2Reply* replies, int32_t count, int32_t timeout_ms);
int32_t Kwy2ParseReply(Kwy2Client* state, Kwy2Reply* reply, const uint8_t* packet, int32_t length);

// h × 319 (h of the version-1 client), plus the name's characters from the last with weights
// 1, 0, -1, ..., XOR the process id.
uint32_t MakeKwy2ClientId(const char* host, bool have_address, uint32_t address, uint32_t process_id);
// The generator of shuffles and random picks: the next state.
uint32_t NextKwy2Random(uint32_t* state);
// MD5 over the key (the password field, or the packet's first 16 bytes when it is empty) and
// the packet's first length bytes.
void Kwy2Trailer(const uint8_t key[32], const uint8_t* packet, size_t length, uint8_t out[16]);
// The server the next query goes to, made current; -1 when there is none. The map is locked
// exclusively by the caller.
int ChooseKwy2Server(Kwy2Map* map, uint32_t* random_state);

}  // namespace kwy
