// SPDX-License-Identifier: ISC
// What the launch token prints, byte for byte: the product prints these and
// the tests build their expectations from them. A text with values is a
// printf format.
// Each refusal's record (kRefusal..., carried out by exitRefused) follows
// its texts, with the words its log record gives.
#pragma once

#include "common/common.h"

// Argument: the hash library's error text.
inline constexpr char kTokenHashFailed[] =
    "KRV Error: wrapper - unable to hash the launch token text: %s. Exiting.\n";
inline constexpr Refusal kRefusalTokenHashFailed{
    .message = kTokenHashFailed, .reason = "wrapper - unable to hash the launch token text: %s."};
// No colon after "!wrapper" and a blank before the colon, as matched.
inline constexpr char kTraceStartTime[] = "!wrapper ticktime : --%d--.\n";
