// The package subject of the control services.
#pragma once

#include <string_view>

namespace tovu::api::control {

inline constexpr std::string_view kControlPkgSubject = "tovu.default.control";

}  // namespace tovu::api::control
