// The outside services the server talks to, in one place.
#pragma once

#include <string_view>

namespace vt::server::endpoints {

// The maker's host: the model registry lives under it (a manifest.json list
// and one folder per model), and so does the release manifest. No such
// service runs yet; the name lies under the reserved ".invalid" domain, so it
// never resolves and no one can register it and answer in its place.
inline constexpr std::string_view kReleaseHost = "https://models.vantorel.invalid";
inline constexpr std::string_view kRegistryBase = "https://models.vantorel.invalid/registry";
inline constexpr std::string_view kReleaseManifest = "https://models.vantorel.invalid/dist/latest.json";

// The model hub's search API (path and query are appended).
inline constexpr std::string_view kHubBase = "https://huggingface.co";

// IP geolocation: answers with countryCode, regionName, lat and lon. The
// service offers plain HTTP only; its answer is a coarse location, and the
// carbon request that may follow it goes over HTTPS.
inline constexpr std::string_view kGeolocation = "http://ip-api.com/json";

// Grid carbon intensity (path and query are appended).
inline constexpr std::string_view kCarbonBase = "https://api.electricitymap.org";

}  // namespace vt::server::endpoints
