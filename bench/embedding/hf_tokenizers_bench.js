// Times the Hugging Face tokenizers library (npm "tokenizers", the Rust
// library's Node binding) on the lines of a text file, for
// tokenizers_compare.cpp, which runs it with the library's thread pool off.
//
//   node hf_tokenizers_bench.js tokenizer.json text.txt add_special(0|1) reps
//
// Prints {"tokens": N, "seconds": best wall time, "cpu_seconds": process CPU
// time of that run, "digest": FNV-1a over every id, "load_seconds"}. Only
// the encodeBatch calls count as encoding time.
'use strict';
const fs = require('fs');
const path = require('path');

const { Tokenizer } = require(path.join(__dirname, '../../tests/node_modules/tokenizers'));

const kBatch = 1024;

function fnv(h, id) {
  return Math.imul((h ^ id) >>> 0, 16777619) >>> 0;
}

async function main() {
  const [tokenizerPath, textPath, addSpecial, repsText] = process.argv.slice(2);
  const load0 = process.hrtime.bigint();
  const tokenizer = Tokenizer.fromFile(tokenizerPath);
  const loadSeconds = Number(process.hrtime.bigint() - load0) / 1e9;
  const lines = fs.readFileSync(textPath, 'utf8').split('\n').filter((l) => l.length > 0);
  const options = { addSpecialTokens: addSpecial === '1' };
  let best = null;
  for (let rep = 0; rep < Number(repsText); rep++) {
    let seconds = 0;
    let cpu = 0;
    let tokens = 0;
    let digest = 2166136261;
    for (let i = 0; i < lines.length; i += kBatch) {
      const batch = lines.slice(i, i + kBatch);
      const cpu0 = process.cpuUsage();
      const t0 = process.hrtime.bigint();
      const encodings = await tokenizer.encodeBatch(batch, options);
      seconds += Number(process.hrtime.bigint() - t0) / 1e9;
      const used = process.cpuUsage(cpu0);
      cpu += (used.user + used.system) / 1e6;
      for (const e of encodings) {
        const ids = e.getIds();
        tokens += ids.length;
        for (const id of ids) digest = fnv(digest, id);
      }
    }
    if (best === null || seconds < best.seconds) {
      best = { tokens, seconds, cpu_seconds: cpu, digest };
    }
  }
  best.load_seconds = loadSeconds;
  process.stdout.write(JSON.stringify(best));
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
