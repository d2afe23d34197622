#pragma once
// Package identity; the values come from the build.

namespace vekko {

inline constexpr const char* kProductName = "Vekko";
inline constexpr const char* kVersion = VEKKO_VERSION;
inline constexpr const char* kDescription = VEKKO_DESCRIPTION;
inline constexpr const char* kWindowLabel = "main";
inline constexpr int kInitialWidth = 940;   // logical points
inline constexpr int kInitialHeight = 850;  // logical points

}  // namespace vekko
