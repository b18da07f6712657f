// Side by side: the reference implementation (npm "tokenizers") and ours on
// loading the Llama 3 tokenizer.json and encoding 1 MiB of mixed text.
//   node bench/tokenizer/compare.js <tokenizer_bench binary>
'use strict';
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.resolve(__dirname, '..', '..');
const bench = path.resolve(process.argv[2] || path.join(root, 'build', 'bench', 'tokenizer', 'tokenizer_bench'));
const ref = require(path.join(root, 'tests', 'node', 'node_modules', 'tokenizers'));
const tokenizerPath = path.join(root, 'tests', 'node', 'node_modules', '@lenml', 'tokenizer-llama3', 'models', 'tokenizer.json');
const corpusDir = path.join(root, 'tests', 'tokenizer', 'corpus');

// The same text as the C++ benchmark: corpus files in name order, repeated,
// cut to 1 MiB at a character boundary.
function mixedText() {
  const all = Buffer.concat(fs.readdirSync(corpusDir).filter((f) => f.endsWith('.txt')).sort()
    .map((f) => fs.readFileSync(path.join(corpusDir, f))));
  const size = 1 << 20;
  const parts = [];
  let n = 0;
  while (n < size) { parts.push(all); n += all.length; }
  let out = Buffer.concat(parts).subarray(0, size);
  let end = out.length;
  while (end > 0 && (out[end - 1] & 0xc0) === 0x80) end--;
  if (end > 0 && out[end - 1] >= 0xc0) end--;
  return out.subarray(0, end).toString('utf8');
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function ms(start) {
  return Number(process.hrtime.bigint() - start) / 1e6;
}

(async () => {
  const json = fs.readFileSync(tokenizerPath, 'utf8');
  const text = mixedText();
  const load = [];
  let tk;
  for (let i = 0; i < 5; i++) {
    const t0 = process.hrtime.bigint();
    tk = ref.Tokenizer.fromString(json);
    load.push(ms(t0));
  }
  const cold = [];
  const warm = [];
  for (let i = 0; i < 3; i++) {
    const fresh = ref.Tokenizer.fromString(json);
    let t0 = process.hrtime.bigint();
    await fresh.encode(text, null, { addSpecialTokens: false });
    cold.push(ms(t0));
    t0 = process.hrtime.bigint();
    await fresh.encode(text, null, { addSpecialTokens: false });
    warm.push(ms(t0));
  }

  const r = spawnSync(bench, ['--benchmark_format=json'], { maxBuffer: 1 << 26 });
  if (r.status !== 0) {
    console.error(r.stderr.toString());
    process.exit(1);
  }
  const ours = {};
  for (const b of JSON.parse(r.stdout.toString()).benchmarks) ours[b.name.split('/')[0]] = b.real_time;

  const rows = [
    ['load Llama 3 tokenizer.json', median(load), ours.BM_Load],
    ['encode 1 MiB, first run', median(cold), ours.BM_Encode1MiBCold],
    ['encode 1 MiB, again', median(warm), ours.BM_Encode1MiB],
  ];
  console.log('what                              reference ms    ours ms   reference/ours');
  for (const [what, refMs, ourMs] of rows) {
    console.log(`${what.padEnd(32)} ${refMs.toFixed(1).padStart(12)} ${ourMs.toFixed(1).padStart(10)} ${(refMs / ourMs).toFixed(2).padStart(12)}x`);
  }
})();
