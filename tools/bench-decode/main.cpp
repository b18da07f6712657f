// bench-decode: load time, decode speed and peak memory of one model.
//
//   bench-decode <model.cbk> [--tokens N] [--runs R]
//   bench-decode --shape 1.1b|7b [--tokens N] [--runs R] [--keep <path>]
//
// With --shape the model is first written from the named shape (into a
// temporary directory unless --keep names the file). Each run decodes N
// tokens at positions 0 to N-1, as a new sequence does; the figures are the
// median of the runs. The caches hold 1024 positions (or N if more), as in the
// server. The worker count is the device's (VANTOREL_THREADS).
//
// It also reports how much of a step the quantised products take (the
// device's phases that stream weights) and the share of the step outside
// them: the small passes, the host's own work and the logits copy.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/check.hpp"
#include "engine/model.hpp"
#include "engine/test_model.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: bench-decode <model.cbk> [--tokens N] [--runs R]\n"
    "       bench-decode --shape 1.1b|7b [--tokens N] [--runs R] [--keep <path>]\n";

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

bool parse_count(std::string_view text, std::size_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && *out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  return vt::run_main([&]() -> int {
    std::string model_path, shape_name, keep;
    std::size_t tokens = 64, runs = 5;
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      bool has_value = i + 1 < argc;
      if (arg == "--tokens" && has_value && parse_count(argv[i + 1], &tokens)) ++i;
      else if (arg == "--runs" && has_value && parse_count(argv[i + 1], &runs)) ++i;
      else if (arg == "--shape" && has_value) shape_name = argv[++i];
      else if (arg == "--keep" && has_value) keep = argv[++i];
      else if (!arg.starts_with("--") && model_path.empty()) model_path = arg;
      else {
        std::fputs(kUsage, stderr);
        return 1;
      }
    }
    if (model_path.empty() == shape_name.empty() || (!keep.empty() && shape_name.empty())) {
      std::fputs(kUsage, stderr);
      return 1;
    }

    fs::path temp_dir;
    if (!shape_name.empty()) {
      vt::TestModelShape shape;
      if (!vt::named_test_shape(shape_name, &shape)) {
        std::fprintf(stderr, "bench-decode: unknown shape %s (1.1b or 7b)\n", shape_name.c_str());
        return 1;
      }
      if (keep.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "bench-decode-XXXXXX").string();
        vt::check(::mkdtemp(tmpl.data()) != nullptr, "bench-decode: cannot make a temp directory");
        temp_dir = tmpl;
        model_path = (temp_dir / "model.cbk").string();
      } else {
        model_path = keep;
      }
      auto t = Clock::now();
      vt::write_test_model(model_path, shape);
      std::printf("shape            %s (%d layers, hidden %d, %d/%d heads, head_dim %d, ffn %d, "
                  "vocab %d)\n",
                  shape_name.c_str(), shape.n_layers, shape.hidden, shape.n_heads, shape.n_kv,
                  shape.head_dim, shape.ffn, shape.vocab);
      std::printf("write time       %.2f s\n", seconds_since(t));
    }
    struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
      }
    } cleanup{temp_dir};

    const double file_mib = static_cast<double>(fs::file_size(model_path)) / (1024.0 * 1024.0);
    const double rss_before = peak_rss_mib();
    auto t = Clock::now();
    // The caches the server gives a model, so the memory figure is a serving one.
    auto loaded = vt::Model::load_cbk(model_path, std::max<std::size_t>(tokens, 1024));
    const double load_s = seconds_since(t);
    if (auto* err = std::get_if<vt::LoadError>(&loaded)) {
      std::fprintf(stderr, "load %s: %s\n", model_path.c_str(), err->message.c_str());
      return 1;
    }
    vt::Model& model = *std::get<std::unique_ptr<vt::Model>>(loaded);

    const auto& device = *vt::backend::ctx().device;
    std::vector<double> per_token, products, outside;
    for (std::size_t r = 0; r < runs; ++r) {
      double products_s = 0.0;
      auto start = Clock::now();
      for (std::size_t pos = 0; pos < tokens; ++pos) {
        model.forward((pos * 7919 + 1) % model.vocab_size(), pos);
        products_s += static_cast<double>(device.last_job_timing().streaming_ns) * 1e-9;
      }
      const double run_s = seconds_since(start);
      per_token.push_back(run_s / static_cast<double>(tokens));
      products.push_back(products_s / static_cast<double>(tokens));
      outside.push_back((run_s - products_s) / run_s);
    }
    const double ms = median(per_token) * 1e3;
    const double products_ms = median(products) * 1e3;
    std::printf("model            %s\n", model_path.c_str());
    std::printf("file size        %.1f MiB\n", file_mib);
    std::printf("workers          %u\n", device.worker_count());
    std::printf("load time        %.2f s\n", load_s);
    std::printf("decode           %zu tokens x %zu runs\n", tokens, runs);
    std::printf("ms/token         %.2f (median)\n", ms);
    std::printf("tokens/s         %.2f (median)\n", 1e3 / ms);
    std::printf("products         %.2f ms/token (median)\n", products_ms);
    std::printf("outside products %.1f%% of a token (median)\n", 100.0 * median(outside));
    std::printf("peak RSS         %.1f MiB (%.1f MiB before loading; %.2f x file size)\n",
                peak_rss_mib(), rss_before, peak_rss_mib() / file_mib);
    return 0;
  });
}
