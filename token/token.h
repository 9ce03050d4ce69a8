// SPDX-License-Identifier: ISC
// Launch token: lets the application tell that this launcher started it.
#pragma once

#include <cstddef>
#include <span>

inline constexpr std::size_t kTokenTextSize = 80;
inline constexpr std::size_t kTokenKeySize = 65;     // 64 hex digits and a NUL
inline constexpr std::size_t kLaunchTokenSize = 65;  // 64 hex digits and a NUL

/// Reads the start time and derives the launch token over the bytes of the
/// signature file, those the signature table was loaded from. Exits as file
/// signing does on a failure.
void makeLaunchToken(std::span<const unsigned char> signatureFile, int *startTime,
                     char *launchToken);

/// The start time for a clock reading of seconds: its low 31 bits.
[[nodiscard]] int startTimeFromSeconds(long long seconds);

/// Writes the token text for startTime into text (kTokenTextSize bytes).
void writeTokenText(int startTime, char *text);

/// Writes the token key, SHA3-256 of tokenText as hex text, into tokenKey
/// (kTokenKeySize bytes). Exits with status 1 if the hash cannot be computed.
void writeTokenKey(const char *tokenText, char *tokenKey);

/// Derives the launch token for startTime over the signature file's bytes
/// into launchToken (kLaunchTokenSize bytes). Exits as file signing does.
void deriveLaunchToken(std::span<const unsigned char> signatureFile, int startTime,
                       char *launchToken);
