#!/usr/bin/env bash
# Decode speed against the memory-bandwidth limit, measured side by side.
#
#   bench/decode-ratios.sh [build_dir] [shape ...]     (default: build, 1.1b 7b)
#
# Runs bench-decode for each shape on 1 core and on all cores, each right
# after the bandwidth probe (read-only sum over 2 GiB on 1 and on all cores),
# and prints for each: tokens/s, the limit (best probed read bandwidth /
# quantised weight bytes per token) and their ratio, the share of a token
# spent outside the quantised products, and load speed. Weight bytes per token
# are the index bytes and the f32 codebooks of every projection and of the
# output head.
set -euo pipefail
build=${1:-build}
shift || true
shapes=("$@")
[[ ${#shapes[@]} -gt 0 ]] || shapes=(1.1b 7b)
probe=$build/bench/gpu/bandwidth-probe
decode=$build/tools/bench-decode/bench-decode
for b in "$probe" "$decode"; do
  [[ -x $b ]] || { echo "missing $b (build the bandwidth-probe and bench-decode targets)" >&2; exit 1; }
done
cores=$(nproc)
results=()

# layers hidden heads kv head_dim ffn vocab
declare -A dims=([1.1b]="22 2048 32 4 64 5632 32000" [7b]="32 4096 32 32 128 11008 32000")

weight_bytes() {
  read -r L H NH NKV HD F V <<<"${dims[$1]}"
  local qd=$((NH * HD)) kvd=$((NKV * HD))
  mat() { echo $(($1 * $2 / 2 + 64 * $2)); }
  local layer=$(($(mat $H $qd) + 2 * $(mat $H $kvd) + $(mat $qd $H) + 2 * $(mat $H $F) + $(mat $F $H)))
  echo $((L * layer + $(mat $H $V)))
}

# The machine is shared: the probe runs before every measurement and the
# best figure seen so far is the limit (a probe slowed by other work would
# flatter the ratios).
bw1=0
bwn=0
probe_now() {
  local out b1 bn
  out=$("$probe" --threads "$cores")
  b1=$(sed -n 's/^threads=1 GB\/s=//p' <<<"$out")
  bn=$(sed -n "s/^threads=$cores GB\/s=//p" <<<"$out")
  [[ -n $bn ]] || bn=$b1
  bw1=$(awk -v a="$bw1" -v b="$b1" 'BEGIN { print (b > a ? b : a) }')
  bwn=$(awk -v a="$bwn" -v b="$bn" 'BEGIN { print (b > a ? b : a) }')
}

for shape in "${shapes[@]}"; do
  [[ -n ${dims[$shape]:-} ]] || { echo "unknown shape $shape" >&2; exit 1; }
  bytes=$(weight_bytes "$shape")
  tokens=32
  [[ $shape == 7b ]] && tokens=8
  tmp=$(mktemp -d)
  "$decode" --shape "$shape" --tokens 1 --runs 1 --keep "$tmp/model.cbk" >/dev/null
  # The file's write-back would otherwise compete with the first measurement
  # for memory bandwidth.
  sync "$tmp/model.cbk"
  for threads in 1 "$cores"; do
    probe_now
    out=$(VANTOREL_THREADS=$threads "$decode" "$tmp/model.cbk" --tokens $tokens --runs 3)
    tps=$(sed -n 's/^tokens\/s *\([0-9.]*\).*/\1/p' <<<"$out")
    load=$(sed -n 's/^load time *\([0-9.]*\).*/\1/p' <<<"$out")
    mib=$(sed -n 's/^file size *\([0-9.]*\).*/\1/p' <<<"$out")
    outside=$(sed -n 's/^outside products *\([-0-9.]*\).*/\1/p' <<<"$out")
    results+=("$shape $threads $tps $bytes $load $mib $outside")
  done
  rm -rf "$tmp"
done
probe_now
echo "read bandwidth (best probe): $bw1 GB/s on 1 core, $bwn GB/s on $cores cores"
for r in "${results[@]}"; do
  read -r shape threads tps bytes load mib outside <<<"$r"
  bw=$bw1
  [[ $threads == 1 ]] || bw=$bwn
  awk -v s="$shape" -v t="$threads" -v tps="$tps" -v bw="$bw" -v bytes="$bytes" -v load="$load" -v mib="$mib" -v outside="$outside" 'BEGIN {
    limit = bw * 1e9 / bytes
    printf "%-5s %2d core(s): %7.2f tokens/s, limit %7.2f, ratio %5.1f%%, weights %.2f GB/s, outside products %.1f%%, load %.2f GB/s\n",
           s, t, tps, limit, 100 * tps / limit, tps * bytes / 1e9, outside, mib * 1048576 / 1e9 / load }'
done
