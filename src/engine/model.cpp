/*
 * Loads a .cbk model into GPU buffers and runs it one token step at a time. load_cbk opens the
 * file, checks the magic and reads the header. read_body then reads the f16 embedding, each layer
 * in file order (read_layer into one reused RawLayer, then build_layer uploads it), and finally
 * the output norm and head. Each Layer is placed in the model before it is filled, so if a read or
 * build throws part-way, destroying the model releases what was built. run_forward refuses a bad
 * token or position before queuing anything, and forward drains the backend before copying the
 * logits out.
 */
#include "engine/model.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/check.hpp"
#include "engine/cbk.hpp"

namespace vt {

namespace {

template <class Vec>  // DevF32 or DevHalf
void free_vec(Vec& v) {
  // Zeroing n as well as dropping the buffer leaves a released vector reporting no elements,
  // because release can reach the same vector more than once.
  v.buf.reset();
  v.n = 0;
}
// A bias that was never built is an empty optional, so this frees only what exists and leaves the
// optional empty in every case.
void free_vec(std::optional<DevF32>& v) {
  if (v) free_vec(*v);
  v.reset();
}
void free_mat(QuantLinear& m) {
  // A matrix whose layer failed before it was built has neither a packed buffer nor a codebook, so
  // nothing is passed to the backend for it.
  if (m.qlin.packed || m.qlin.cb) backend::qlinear_free(m.qlin);
}

// One layer's tensors as the file stores them. The lists hold one layer at
// a time: each layer's tensors replace the last one's, reusing the memory.
struct RawLayer {
  HostVec<float> attn_norm;
  HostVec<std::uint8_t> wq_idx;
  HostVec<float> wq_cb, bq;
  HostVec<std::uint8_t> wk_idx;
  HostVec<float> wk_cb, bk;
  HostVec<std::uint8_t> wv_idx;
  HostVec<float> wv_cb, bv;
  HostVec<std::uint8_t> wo_idx;
  HostVec<float> wo_cb;
  HostVec<float> mlp_norm;
  HostVec<std::uint8_t> gate_idx;
  HostVec<float> gate_cb;
  HostVec<std::uint8_t> up_idx;
  HostVec<float> up_cb;
  HostVec<std::uint8_t> down_idx;
  HostVec<float> down_cb;
};

// check_cbk_header has already refused negative sizes, so this cast never wraps a header value.
std::size_t count(std::int64_t v) { return static_cast<std::size_t>(v); }

// Index bytes of a matrix with ic inputs and oc outputs.
std::size_t index_bytes(std::int64_t ic, std::int64_t oc) { return count(oc / 2) * count(ic); }

// The reader never seeks, so these reads must follow the file's order exactly. The bias lists are
// read only when the header has biases. Index bytes are oc/2 per input: hidden 2048 and kvd 256
// give 128 * 2048 = 262,144 bytes for wk. An odd oc rounds down.
void read_layer(CbkReader& r, const CbkHeader& h, RawLayer& l) {
  const std::int64_t hid = h.hidden, qd = h.qd(), kvd = h.kvd(), ffn = h.ffn;
  r.rd_f32_vec(l.attn_norm, count(hid), "attn_norm");
  r.rd_u8_vec(l.wq_idx, index_bytes(hid, qd), "wq indices");
  // The codebook holds 16 floats per output row.
  r.rd_f32_vec(l.wq_cb, 16 * count(qd), "wq codebook");
  if (h.biases) r.rd_f32_vec(l.bq, count(qd), "bq");
  r.rd_u8_vec(l.wk_idx, index_bytes(hid, kvd), "wk indices");
  r.rd_f32_vec(l.wk_cb, 16 * count(kvd), "wk codebook");
  if (h.biases) r.rd_f32_vec(l.bk, count(kvd), "bk");
  r.rd_u8_vec(l.wv_idx, index_bytes(hid, kvd), "wv indices");
  r.rd_f32_vec(l.wv_cb, 16 * count(kvd), "wv codebook");
  if (h.biases) r.rd_f32_vec(l.bv, count(kvd), "bv");
  r.rd_u8_vec(l.wo_idx, index_bytes(qd, hid), "wo indices");
  r.rd_f32_vec(l.wo_cb, 16 * count(hid), "wo codebook");
  r.rd_f32_vec(l.mlp_norm, count(hid), "mlp_norm");
  r.rd_u8_vec(l.gate_idx, index_bytes(hid, ffn), "w_gate indices");
  r.rd_f32_vec(l.gate_cb, 16 * count(ffn), "w_gate codebook");
  r.rd_u8_vec(l.up_idx, index_bytes(hid, ffn), "w_up indices");
  r.rd_f32_vec(l.up_cb, 16 * count(ffn), "w_up codebook");
  r.rd_u8_vec(l.down_idx, index_bytes(ffn, hid), "w_down indices");
  r.rd_f32_vec(l.down_cb, 16 * count(hid), "w_down codebook");
}

// Builds into a layer the caller owns, so that a failure half-way releases
// what was built so far.
void build_layer(Layer& layer, const RawLayer& l, const CbkHeader& h, std::size_t max_ctx) {
  const std::size_t hid = count(h.hidden), qd = count(h.qd()), kvd = count(h.kvd()),
                    ffn = count(h.ffn);
  AttnBlock& a = layer.attn;
  a.attn_norm = DevF32::from_host(l.attn_norm);
  a.wq = QuantLinear::new_k(l.wq_idx, l.wq_cb, hid, qd);
  a.wk = QuantLinear::new_k(l.wk_idx, l.wk_cb, hid, kvd);
  a.wv = QuantLinear::new_k(l.wv_idx, l.wv_cb, hid, kvd);
  a.wo = QuantLinear::new_k(l.wo_idx, l.wo_cb, qd, hid);
  // Each cache holds max_ctx rows of kvd halves. With max_ctx 2048 and kvd 256 that is 524,288
  // halves. run_forward recovers the row count by dividing by k_h.n.
  a.k_cache = DevHalf::alloc(max_ctx * kvd);
  a.v_cache = DevHalf::alloc(max_ctx * kvd);
  a.x_h = DevHalf::alloc(hid);
  a.q = DevF32::alloc(qd);
  a.k = DevF32::alloc(kvd);
  a.v = DevF32::alloc(kvd);
  a.q_h = DevHalf::alloc(qd);
  a.k_h = DevHalf::alloc(kvd);
  a.v_h = DevHalf::alloc(kvd);
  a.att_h = DevHalf::alloc(qd);
  a.out = DevF32::alloc(hid);
  // Each layer gets its own device copy of the one rotary table.
  a.inv_freq = DevF32::from_host(h.inv_freq);
  if (h.biases) {
    a.bq = DevF32::from_host(l.bq);
    a.bk = DevF32::from_host(l.bk);
    a.bv = DevF32::from_host(l.bv);
  }
  a.n_heads = count(h.n_heads);
  a.n_kv = count(h.n_kv);
  a.head_dim = count(h.head_dim);
  a.eps = h.eps;

  MlpBlock& m = layer.mlp;
  m.mlp_norm = DevF32::from_host(l.mlp_norm);
  m.w_gate = QuantLinear::new_k(l.gate_idx, l.gate_cb, hid, ffn);
  m.w_up = QuantLinear::new_k(l.up_idx, l.up_cb, hid, ffn);
  m.w_down = QuantLinear::new_k(l.down_idx, l.down_cb, ffn, hid);
  m.x_h = DevHalf::alloc(hid);
  m.g = DevF32::alloc(ffn);
  m.u = DevF32::alloc(ffn);
  m.h = DevHalf::alloc(ffn);
  m.d = DevF32::alloc(hid);
  m.eps = h.eps;
}

std::unique_ptr<Model> read_body(CbkReader& r, const CbkHeader& h, std::size_t max_ctx,
                                 std::unique_ptr<Model> m) {
  // vocab * hidden f16 values are widened to f32 and stay on the host. run_forward copies one row
  // of them per step.
  r.rd_f16_vec(m->embed, count(h.vocab) * count(h.hidden), "embed");
  {
    // raw lives only inside this block, so the largest layer's host lists are freed before the
    // head's index bytes are allocated.
    RawLayer raw;
    for (std::int64_t i = 0; i < h.n_layers; ++i) {
      // The layer is placed in the model before its tensors are read, so a throw from read_layer
      // or build_layer leaves the partial layer for the model's destructor to release.
      Layer& layer = m->layers.emplace_back();
      read_layer(r, h, raw);
      build_layer(layer, raw, h, max_ctx);
    }
  }
  HostVec<float> final_norm, head_cb;
  HostVec<std::uint8_t> head_idx;
  r.rd_f32_vec(final_norm, count(h.hidden), "final_norm");
  r.rd_u8_vec(head_idx, index_bytes(h.hidden, h.vocab), "lm_head indices");
  r.rd_f32_vec(head_cb, 16 * count(h.vocab), "lm_head codebook");

  // Holds by construction of the read; kept as the loader's own statement of
  // what every forward pass relies on.
  check(m->embed.size() == count(h.vocab) * count(h.hidden), "embedding must be vocab*hidden");
  // The head's host lists are locals and are freed when this function returns.
  m->final_norm = DevF32::from_host(final_norm);
  m->lm_head = QuantLinear::new_k(head_idx, head_cb, count(h.hidden), count(h.vocab));
  m->x = DevHalf::alloc(count(h.hidden));
  m->xn = DevHalf::alloc(count(h.hidden));
  m->logits = DevF32::alloc(count(h.vocab));
  m->hidden = count(h.hidden);
  m->vocab = count(h.vocab);
  m->eps = h.eps;
  return m;
}

}  // namespace

void AttnBlock::release() {
  free_vec(attn_norm);
  free_mat(wq);
  free_mat(wk);
  free_mat(wv);
  free_mat(wo);
  free_vec(k_cache);
  free_vec(v_cache);
  free_vec(x_h);
  free_vec(q);
  free_vec(k);
  free_vec(v);
  free_vec(q_h);
  free_vec(k_h);
  free_vec(v_h);
  free_vec(att_h);
  free_vec(out);
  free_vec(inv_freq);
  free_vec(bq);
  free_vec(bk);
  free_vec(bv);
}

void MlpBlock::release() {
  free_vec(mlp_norm);
  free_mat(w_gate);
  free_mat(w_up);
  free_mat(w_down);
  free_vec(x_h);
  free_vec(g);
  free_vec(u);
  free_vec(h);
  free_vec(d);
}

Model::~Model() {
  // Swapping with an empty list frees the host embedding itself, not just its contents.
  HostVec<float>().swap(embed);
  for (Layer& l : layers) {
    l.attn.release();
    l.mlp.release();
  }
  free_vec(final_norm);
  free_mat(lm_head);
  free_vec(x);
  free_vec(xn);
  free_vec(logits);
}

std::variant<std::unique_ptr<Model>, LoadError> Model::load_cbk(const std::string& path,
                                                                std::size_t max_ctx) {
  // O_CLOEXEC keeps the descriptor out of any program this process later execs.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LoadError{std::strerror(errno)};
  CbkReader reader(fd);  // closes the file however the load ends
  std::array<char, 4> magic{};
  // A file shorter than four bytes comes back as a LoadError value, not a failed check.
  if (auto err = reader.try_read(magic.data(), magic.size())) return LoadError{*err};
  const int version = cbk_version(magic);
  // Any magic other than the three known ones stops the load before the header is read.
  check(version != 0, "bad magic (not a .cbk file)");
  try {
    CbkHeader header = read_cbk_header(reader, version, max_ctx);
    return read_body(reader, header, max_ctx, std::unique_ptr<Model>(new Model));
  } catch (const std::bad_alloc&) {
    fail("out of memory while loading " + path);
  }
}

std::size_t Model::vocab_size() const { return vocab; }

void Model::run_forward(std::size_t tok, std::size_t pos) {
  // Both refusals come before the first drain or write, so a refused step
  // leaves the residual stream and every cache as it was.
  check(tok < vocab && (tok + 1) * hidden <= embed.size(), [&] {
    return "token id " + std::to_string(tok) + " has no embedding row (vocab " +
           std::to_string(vocab) + ")";
  });
  for (const Layer& l : layers) {
    // Example: caches of 2048 * 256 halves with k_h of 256 give 2048 rows, so pos 2047 passes and
    // pos 2048 is refused.
    const std::size_t rows = l.attn.k_cache.n / l.attn.k_h.n;
    check(pos < rows, [&] {
      return "position " + std::to_string(pos) + " has no cache row (the caches hold " +
             std::to_string(rows) + ")";
    });
  }

  // Row tok starts at tok * hidden: tok 5 with hidden 2048 copies floats 10240 to 12287.
  copy_from_host(x, std::span<const float>(embed).subspan(tok * hidden, hidden));
  for (Layer& layer : layers) {
    AttnBlock& a = layer.attn;
    MlpBlock& m = layer.mlp;
    rmsnorm(x, a.attn_norm, a.x_h, a.eps);
    a.wq.forward(a.x_h, a.q);
    if (a.bq) vadd(a.q, *a.bq);
    copy_cast_from(a.q_h, a.q);
    a.wk.forward(a.x_h, a.k);
    if (a.bk) vadd(a.k, *a.bk);
    copy_cast_from(a.k_h, a.k);
    a.wv.forward(a.x_h, a.v);
    if (a.bv) vadd(a.v, *a.bv);
    copy_cast_from(a.v_h, a.v);
    // q and k are rotated after the cast to half and before k is appended, so the cache stores
    // keys already rotated for their own position.
    rope(a.q_h, a.inv_freq, pos, a.n_heads, a.head_dim);
    rope(a.k_h, a.inv_freq, pos, a.n_kv, a.head_dim);
    const auto kvd = static_cast<std::int32_t>(a.k_h.n);
    // Writes row pos of each cache. Earlier rows keep the keys and values of earlier steps.
    backend::op_cache_append(a.k_cache, a.k_h, static_cast<std::int32_t>(pos), kvd);
    backend::op_cache_append(a.v_cache, a.v_h, static_cast<std::int32_t>(pos), kvd);
    // Attention covers pos + 1 cache rows, that is, positions 0 through pos.
    op_attn(a.q_h, a.k_cache, a.v_cache, a.att_h,
            AttnParams{static_cast<std::int32_t>(a.n_heads), static_cast<std::int32_t>(a.n_kv),
                       static_cast<std::int32_t>(a.head_dim), static_cast<std::int32_t>(pos + 1),
                       0.0f});
    a.wo.forward(a.att_h, a.out);
    resadd(x, a.out);
    rmsnorm(x, m.mlp_norm, m.x_h, m.eps);
    m.w_gate.forward(m.x_h, m.g);
    m.w_up.forward(m.x_h, m.u);
    silu_mul(m.g, m.u, m.h);
    m.w_down.forward(m.h, m.d);
    resadd(x, m.d);
  }
  rmsnorm(x, final_norm, xn, eps);
  lm_head.forward(xn, logits);
}

std::vector<float> Model::forward(std::size_t tok, std::size_t pos) {
  run_forward(tok, pos);
  std::vector<float> out;
  out.reserve(logits.n);  // not zeroed first: every entry is copied in below
  // run_forward only queues work, so the logits are read only after the drain.
  backend::drain();
  out.assign(logits.data(), logits.data() + logits.n);
  return out;
}

}  // namespace vt
