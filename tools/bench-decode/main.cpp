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
// It also times the step's quantised products alone (every projection and
// the output head, queued as one command buffer with nothing between them),
// each right after a step, and reports the rest of a step's time as the share
// outside the products: the small passes, the waits between phases, the
// host's own work and the logits copy.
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

// One decode step's quantised products and nothing else. Nothing reads
// what another writes, so they run back to back at streaming speed.
void run_products(vt::Model& m) {
  for (vt::Layer& layer : m.layers) {
    vt::AttnBlock& a = layer.attn;
    vt::MlpBlock& f = layer.mlp;
    a.wq.forward(a.x_h, a.q);
    a.wk.forward(a.x_h, a.k);
    a.wv.forward(a.x_h, a.v);
    a.wo.forward(a.att_h, a.out);
    f.w_gate.forward(f.x_h, f.g);
    f.w_up.forward(f.x_h, f.u);
    f.w_down.forward(f.h, f.d);
  }
  m.lm_head.forward(m.xn, m.logits);
  vt::backend::drain();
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

    std::vector<double> per_token;
    for (std::size_t r = 0; r < runs; ++r) {
      auto start = Clock::now();
      for (std::size_t pos = 0; pos < tokens; ++pos) {
        model.forward((pos * 7919 + 1) % model.vocab_size(), pos);
      }
      per_token.push_back(seconds_since(start) / static_cast<double>(tokens));
    }
    const double ms = median(per_token) * 1e3;
    // Each step is timed right beside the same step's products alone, so
    // both see the same load on a shared machine.
    std::vector<double> products, outside;
    for (std::size_t r = 0; r < runs; ++r) {
      double step_s = 0.0, products_s = 0.0;
      for (std::size_t pos = 0; pos < tokens; ++pos) {
        auto start = Clock::now();
        model.forward((pos * 7919 + 1) % model.vocab_size(), pos);
        step_s += seconds_since(start);
        start = Clock::now();
        run_products(model);
        products_s += seconds_since(start);
      }
      products.push_back(products_s / static_cast<double>(tokens));
      outside.push_back((step_s - products_s) / step_s);
    }
    const double products_ms = median(products) * 1e3;
    std::printf("model            %s\n", model_path.c_str());
    std::printf("file size        %.1f MiB\n", file_mib);
    std::printf("workers          %u\n", vt::backend::ctx().device->worker_count());
    std::printf("load time        %.2f s\n", load_s);
    std::printf("decode           %zu tokens x %zu runs\n", tokens, runs);
    std::printf("ms/token         %.2f (median)\n", ms);
    std::printf("tokens/s         %.2f (median)\n", 1e3 / ms);
    std::printf("products alone   %.2f ms/token (median)\n", products_ms);
    std::printf("outside products %.1f%% of a token (median)\n", 100.0 * median(outside));
    std::printf("peak RSS         %.1f MiB (%.1f MiB before loading; %.2f x file size)\n",
                peak_rss_mib(), rss_before, peak_rss_mib() / file_mib);
    return 0;
  });
}
