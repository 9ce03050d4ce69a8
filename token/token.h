// Launch token: lets the application tell that this launcher started it.
#pragma once

#include <cstddef>

inline constexpr std::size_t kTokenTextSize = 80;
inline constexpr std::size_t kLaunchTokenSize = 65;  // 64 hex digits and a NUL

/// Reads the start time and derives the launch token over the signature file
/// of installDir (ending in "/"). Exits as file signing does on a failure.
void makeLaunchToken(const char *installDir, int *startTime, char *launchToken);
