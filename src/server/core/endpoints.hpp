// The outside services the server talks to, in one place.
#pragma once

#include <string_view>

namespace vt::server::endpoints {

// The maker's host: the model registry lives under it (a manifest.json list
// and one folder per model), and so does the release manifest.
inline constexpr std::string_view kReleaseHost = "https://models.vantorel.dev";
inline constexpr std::string_view kRegistryBase = "https://models.vantorel.dev/registry";
inline constexpr std::string_view kReleaseManifest = "https://models.vantorel.dev/dist/latest.json";

// The model hub's search API (path and query are appended).
inline constexpr std::string_view kHubBase = "https://huggingface.co";

// IP geolocation: answers with countryCode, regionName, lat and lon.
inline constexpr std::string_view kGeolocation = "https://ip-api.com/json";

// Grid carbon intensity (path and query are appended).
inline constexpr std::string_view kCarbonBase = "https://api.electricitymap.org";

}  // namespace vt::server::endpoints
