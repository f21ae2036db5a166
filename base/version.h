// The version both programs name.
#pragma once

inline constexpr const char* kPicarelloVersion = "1.0";
