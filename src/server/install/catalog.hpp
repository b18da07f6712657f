// The recommended models and the live search of the model hub.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/core/context.hpp"
#include "server/http/http.hpp"
#include "server/install/energy.hpp"

namespace vt::server {

// GET /catalog and GET /search.
Reply handle_catalog(Request& req, ServerCtx& ctx);
Reply handle_search(Request& req, ServerCtx& ctx);

struct CatalogRow {
  std::string_view id;     // install name and model directory name
  std::string_view repo;   // hub repository
  std::string_view label;  // display name
  std::string_view template_name;  // chat-template family
  double params_b;         // parameters in billions
};

std::span<const CatalogRow> builtin_catalog();
// The row whose id equals id byte for byte.
const CatalogRow* find_catalog_row(std::string_view id);

// Whether {models_root}/{name}/model.cbk exists (any kind of entry, links
// followed).
bool model_file_present(const std::string& models_root, std::string_view name);

// The GET /catalog object at the given carbon intensity.
nlohmann::json catalog_report(const std::string& models_root, const CarbonReading& carbon);

// The hub's search parameter: ASCII letters, digits, "-", "." and "_" as
// they are, a space as %20, every other character (each below U+0100 after
// url_decode) as %XX of its low 8 bits.
std::string hub_query_encode(std::string_view query);

// The hub search URL for a (decoded) query; a query of white space only asks
// for "llama".
std::string hub_search_url(std::string_view query);

// GPU memory in GiB from nvidia-smi's first line of MiB; 24.0 when it cannot
// run or prints no number.
double gpu_vram_gb();
// The same from its captured output (none: it could not start).
double vram_gb_from_output(const std::optional<std::string>& output);

// The GET /search object built from a hub answer (curl's standard output).
nlohmann::json search_from_hub_answer(std::string_view hub_answer, const std::string& models_root,
                                      double vram_gb, double g_per_kwh);
// Asks the hub and builds the GET /search object.
nlohmann::json search_hf(std::string_view query, const std::string& models_root, double vram_gb);

}  // namespace vt::server
