#pragma once

#include <string_view>

namespace kiv::model {

// The version this build writes into the System record; a stored record with
// another one was written by an earlier build.
inline constexpr std::string_view kRunningVersion = "4";

}  // namespace kiv::model
