// SPDX-License-Identifier: ISC
// What the bottom layer prints and writes to the status file, byte for byte:
// the product prints these and the tests build their expectations from them.
// A text with values is a printf format.
// Each refusal's record (kRefusal..., carried out by exitRefused) follows
// its texts, with the words its log record gives.
#pragma once

#include "common/common.h"

// String joining.
// No blank after "Error:", as matched.
inline constexpr char kStatusJoinTooLong[] = "wrapper:Error stringCat - argument too long.\n";
// Arguments: the joined length, the limit. The blank before ")" as matched.
inline constexpr char kJoinTooLong[] =
    "KRV Error: wrapper argument too long (%zu > %zu ) Exiting.\n";
inline constexpr Refusal kRefusalJoinTooLong{.message = kJoinTooLong,
                                             .status = kStatusJoinTooLong,
                                             .reason = "wrapper argument too long (%zu > %zu )",
                                             .order = RefusalOrder::statusFirst};
inline constexpr char kStatusJoinOutOfMemory[] = "wrapper:Error stringCat - malloc failed.\n";
inline constexpr char kJoinOutOfMemory[] =
    "KRV Error: wrapper memory allocation (stringCat) failed -- cannot continue ABORTING.\n";
inline constexpr Refusal kRefusalJoinOutOfMemory{
    .message = kJoinOutOfMemory,
    .status = kStatusJoinOutOfMemory,
    .reason = "wrapper memory allocation (stringCat) failed -- cannot continue",
    .order = RefusalOrder::statusFirst};

// Status messages.
// The message keeps its own line feed, so the echo puts ".\n" on a line of
// its own; matched as it stands.
inline constexpr char kTraceStatusWrite[] = "!wrapper: write to status file: %s.\n";
