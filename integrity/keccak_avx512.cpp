// SPDX-License-Identifier: ISC
// SHA3-256 on an AVX-512VL Keccak-f[1600] of our own, for the "sha3-256"
// descriptor on processors that can run it: no kept library here has such
// code, and one file's hash cannot be spread over cores, so the speed of one
// core is the speed of the largest file. Each of the 25 lanes stays in an xmm
// register of its own from the first block of a call to the last: the column
// parities, their mix into the lanes and the nonlinear step are three-input
// logic operations, the rotations one instruction each, and the lane
// permutation only a renaming, so a round touches no memory. libgcrypt's
// SHA3-256 runs everywhere else, and the tests and a fuzz target hold this
// one to it.
//
// Only the functions marked kAvx512 contain AVX-512 instructions; the rest of
// the file, detection included, is built for the baseline processor, and
// nothing reaches them unless keccakAvx512Usable() said yes.
#include <cpuid.h>
#include <immintrin.h>
#include <tomcrypt.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "integrity/internal.h"

#define kAvx512 __attribute__((target("avx512f,avx512vl")))
// The pieces of the permutation, inlined whatever the optimisation level: a
// call between them would put the state through memory.
#define kAvx512Inline __attribute__((target("avx512f,avx512vl"), always_inline)) inline

namespace {

constexpr int kRounds = 24;
constexpr std::size_t kLanes = 25;
// SHA3-256's rate: 1600 bits less twice the digest's 256.
constexpr std::size_t kRate = 136;
constexpr std::size_t kRateLanes = kRate / 8;
static_assert(kSignatureSize == 32 && kRate == 200 - 2 * kSignatureSize);

// Lane (x, y) of the state is word x + 5y of the byte string, little-endian.
constexpr std::size_t laneAt(std::size_t x, std::size_t y) { return x % 5 + 5 * (y % 5); }

// The rotation of each lane by its offset: lane (1, 0) moves by 1, and each
// next lane along (x, y) -> (y, 2x + 3y) by the next triangular number.
struct RotationOffsets {
  unsigned offset[kLanes] = {};
};
constexpr RotationOffsets rotationOffsets() {
  RotationOffsets offsets;
  std::size_t x = 1, y = 0;
  for (unsigned t = 0; t < 24; ++t) {
    offsets.offset[laneAt(x, y)] = (t + 1) * (t + 2) / 2 % 64;
    std::size_t next = (2 * x + 3 * y) % 5;
    x = y;
    y = next;
  }
  return offsets;
}
constexpr RotationOffsets kRotation = rotationOffsets();

// The round constants from the degree-8 linear feedback shift register
// x^8 + x^6 + x^5 + x^4 + 1: bit 2^j - 1 of round i's constant is the
// register's output at step j + 7i.
constexpr bool feedbackBit(unsigned step) {
  unsigned state = 1;
  for (unsigned i = 0; i < step % 255; ++i) {
    state <<= 1;
    if ((state & 0x100) != 0) state ^= 0x171;
  }
  return (state & 1) != 0;
}
struct RoundConstants {
  std::uint64_t constant[kRounds] = {};
};
constexpr RoundConstants roundConstants() {
  RoundConstants constants;
  for (unsigned round = 0; round < kRounds; ++round) {
    for (unsigned j = 0; j < 7; ++j) {
      if (feedbackBit(j + 7 * round))
        constants.constant[round] |= std::uint64_t{1} << ((1u << j) - 1);
    }
  }
  return constants;
}
constexpr RoundConstants kRoundConstant = roundConstants();
// Two that any reader can check against the standard's table.
static_assert(kRoundConstant.constant[0] == 1 && kRoundConstant.constant[23] == 0x8000000080008008);

// Three-input truth tables for the logic instruction, written as the
// operation on the operand masks it defines (first 0xF0, second 0xCC,
// third 0xAA).
constexpr int kFirst = 0xF0, kSecond = 0xCC, kThird = 0xAA;
constexpr int kXorOfThree = kFirst ^ kSecond ^ kThird;
constexpr int kChi = (kFirst ^ (~kSecond & kThird)) & 0xFF;

// The sponge's state in the descriptor's hash_state: the lanes, the bytes
// of a block not yet whole, and whether init opened it (done closes it).
struct Sponge {
  std::uint64_t lane[kLanes];
  unsigned char pending[kRate];
  std::uint32_t pendingLength;
  bool open;
};
static_assert(sizeof(Sponge) <= sizeof(hash_state) && alignof(Sponge) <= alignof(hash_state));

Sponge *spongeOf(hash_state *state) { return std::launder(reinterpret_cast<Sponge *>(state)); }

struct Lanes {
  __m128i lane[kLanes];
};

template <unsigned Offset>
kAvx512Inline __m128i rotated(__m128i value) {
  if constexpr (Offset == 0) {
    return value;
  } else {
    return _mm_rol_epi64(value, Offset);
  }
}

template <std::size_t X>
kAvx512Inline __m128i columnParity(const Lanes &a) {
  __m128i three = _mm_ternarylogic_epi64(a.lane[laneAt(X, 0)], a.lane[laneAt(X, 1)],
                                         a.lane[laneAt(X, 2)], kXorOfThree);
  return _mm_ternarylogic_epi64(three, a.lane[laneAt(X, 3)], a.lane[laneAt(X, 4)], kXorOfThree);
}

// Column X after the parity mix: each lane with the parity of the column
// before and that of the column after turned by one, in one three-input
// xor. Done column by column, so that few parities are held at once beside
// the 25 lanes and the whole round fits in the 32 registers.
template <std::size_t X, std::size_t... Y>
kAvx512Inline void mixColumn(Lanes &a, __m128i before, __m128i after, std::index_sequence<Y...>) {
  const __m128i turned = _mm_rol_epi64(after, 1);
  ((a.lane[laneAt(X, Y)] =
        _mm_ternarylogic_epi64(a.lane[laneAt(X, Y)], before, turned, kXorOfThree)),
   ...);
}

// Row Y of the round's output. The lane permutation sends (x, y) to
// (y, 2x + 3y), so the row's lane X comes from (X + 3Y, X), rotated by that
// lane's offset; the nonlinear step then takes each lane with the
// complement of the next one and-ed with the one after. A row at a time
// holds only its own five moved lanes.
template <std::size_t Y, std::size_t... X>
kAvx512Inline void chiRow(const Lanes &mixed, Lanes &out, std::index_sequence<X...>) {
  const __m128i moved[5] = {
      rotated<kRotation.offset[laneAt(X + 3 * Y, X)]>(mixed.lane[laneAt(X + 3 * Y, X)])...};
  ((out.lane[laneAt(X, Y)] =
        _mm_ternarylogic_epi64(moved[X], moved[(X + 1) % 5], moved[(X + 2) % 5], kChi)),
   ...);
}

template <std::size_t... I>
kAvx512Inline Lanes keccakRound(Lanes a, __m128i roundConstant, std::index_sequence<I...> five) {
  const __m128i parity[5] = {columnParity<I>(a)...};
  (mixColumn<I>(a, parity[(I + 4) % 5], parity[(I + 1) % 5], five), ...);
  Lanes out;
  (chiRow<I>(a, out, five), ...);
  out.lane[0] = _mm_xor_si128(out.lane[0], roundConstant);
  return out;
}

// Each round's constant in the low half of a register's worth, so that the
// round takes it as the operand of its xor.
struct RoundConstantLanes {
  alignas(16) std::uint64_t half[kRounds][2] = {};
};
constexpr RoundConstantLanes roundConstantLanes() {
  RoundConstantLanes lanes;
  for (int round = 0; round < kRounds; ++round) {
    lanes.half[round][0] = kRoundConstant.constant[round];
  }
  return lanes;
}
constexpr RoundConstantLanes kRoundConstantLane = roundConstantLanes();

// Rounds taken in runs of this many, written out one after the other: the
// lane permutation is then a renaming of registers inside a run, and only
// the loop's return to its start moves lanes. Four is as fast as any longer
// run; all 24 written out no longer fit the decoded-instruction cache.
constexpr int kRoundsAtOnce = 4;
static_assert(kRounds % kRoundsAtOnce == 0);

// The rounds whose constants are constant[R], one after the other.
template <std::size_t... R>
kAvx512Inline void someRounds(Lanes &a, const std::uint64_t (*constant)[2],
                              std::index_sequence<R...>) {
  ((a = keccakRound(a, _mm_load_si128(reinterpret_cast<const __m128i *>(constant[R])),
                    std::make_index_sequence<5>())),
   ...);
}

// The state in and out, and a block into it, lane by lane with each index a
// constant, so that the lanes stay in registers from the first block to the
// last and never go through an array in memory.
template <std::size_t... I>
kAvx512Inline Lanes loadLanes(const std::uint64_t *lane, std::index_sequence<I...>) {
  return Lanes{{_mm_loadl_epi64(reinterpret_cast<const __m128i_u *>(lane + I))...}};
}

template <std::size_t... I>
kAvx512Inline void storeLanes(const Lanes &a, std::uint64_t *lane, std::index_sequence<I...>) {
  (_mm_storel_epi64(reinterpret_cast<__m128i_u *>(lane + I), a.lane[I]), ...);
}

template <std::size_t... I>
kAvx512Inline void xorBlock(Lanes &a, const unsigned char *data, std::index_sequence<I...>) {
  ((a.lane[I] = _mm_xor_si128(
        a.lane[I], _mm_loadl_epi64(reinterpret_cast<const __m128i_u *>(data + 8 * I)))),
   ...);
}

// Absorbs `blocks` whole blocks of data into lane, the state held in
// registers from the first block to the last.
kAvx512 void absorbBlocks(std::uint64_t *lane, const unsigned char *data, std::size_t blocks) {
  Lanes a = loadLanes(lane, std::make_index_sequence<kLanes>());
  for (; blocks > 0; --blocks, data += kRate) {
    xorBlock(a, data, std::make_index_sequence<kRateLanes>());
    for (int round = 0; round < kRounds; round += kRoundsAtOnce) {
      someRounds(a, kRoundConstantLane.half + round, std::make_index_sequence<kRoundsAtOnce>());
    }
  }
  storeLanes(a, lane, std::make_index_sequence<kLanes>());
}

// The kernel must save and restore what AVX-512 code uses: the SSE and AVX
// registers, the opmask registers and the upper halves and upper sixteen of
// the zmm registers (XCR0 bits 1, 2, 5, 6 and 7).
constexpr std::uint64_t kAvx512States = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);

bool processorRunsAvx512() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7 || __get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  // Without OSXSAVE there is no XGETBV to ask.
  if ((ecx & bit_OSXSAVE) == 0) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  if ((ebx & bit_AVX512F) == 0 || (ebx & bit_AVX512VL) == 0) return false;
  unsigned low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  std::uint64_t enabled = (std::uint64_t{high} << 32) | low;
  return (enabled & kAvx512States) == kAvx512States;
}

}  // namespace

bool keccakAvx512Usable() {
  static const bool usable = processorRunsAvx512();
  return usable;
}

int keccakInit(hash_state *state) {
  if (state == nullptr) return CRYPT_INVALID_ARG;
  Sponge *sponge = new (state) Sponge{};
  sponge->open = true;
  return CRYPT_OK;
}

int keccakProcess(hash_state *state, const unsigned char *in, unsigned long length) {
  if (state == nullptr || !spongeOf(state)->open || (in == nullptr && length != 0)) {
    return CRYPT_INVALID_ARG;
  }
  Sponge &sponge = *spongeOf(state);
  if (sponge.pendingLength > 0) {
    std::size_t taken = std::min<std::size_t>(length, kRate - sponge.pendingLength);
    std::memcpy(sponge.pending + sponge.pendingLength, in, taken);
    sponge.pendingLength += taken;
    in += taken;
    length -= taken;
    if (sponge.pendingLength < kRate) return CRYPT_OK;
    absorbBlocks(sponge.lane, sponge.pending, 1);
    sponge.pendingLength = 0;
  }
  std::size_t blocks = length / kRate;
  if (blocks > 0) absorbBlocks(sponge.lane, in, blocks);
  std::size_t rest = length % kRate;
  if (rest > 0) std::memcpy(sponge.pending, in + blocks * kRate, rest);
  sponge.pendingLength = rest;
  return CRYPT_OK;
}

int keccakDone(hash_state *state, unsigned char *out) {
  if (state == nullptr || !spongeOf(state)->open) return CRYPT_INVALID_ARG;
  Sponge &sponge = *spongeOf(state);
  int code = CRYPT_INVALID_ARG;
  if (out != nullptr) {
    // SHA3's domain bits 01, then the pad 10*1: 0x06 after the message and
    // 0x80 in the block's last byte, one byte 0x86 when they meet.
    std::memset(sponge.pending + sponge.pendingLength, 0, kRate - sponge.pendingLength);
    sponge.pending[sponge.pendingLength] ^= 0x06;
    sponge.pending[kRate - 1] ^= 0x80;
    absorbBlocks(sponge.lane, sponge.pending, 1);
    // The digest is shorter than a block: the first four lanes, squeezed once.
    std::memcpy(out, sponge.lane, kSignatureSize);
    code = CRYPT_OK;
  }
  // An HMAC's states are derived from its key: nothing of them stays behind.
  zeromem(&sponge, sizeof sponge);
  return code;
}
