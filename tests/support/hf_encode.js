// Encodes texts with the Hugging Face tokenizers library (npm "tokenizers",
// the Rust library's Node binding), the tests' reference for our tokenizers.
//
//   node hf_encode.js request.json   prints   {"ids": [[...], ...]}
//
// request.json: {"tokenizer": path of a tokenizer.json, "texts": [...],
//                "add_special_tokens": true or false}
'use strict';
const fs = require('fs');

let Tokenizer;
try {
  ({ Tokenizer } = require('tokenizers'));
} catch (e) {
  console.error('npm "tokenizers" is missing from tests/node_modules: run scripts/setup');
  process.exit(2);
}

async function main() {
  const req = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const tokenizer = Tokenizer.fromFile(req.tokenizer);
  const ids = [];
  for (const text of req.texts) {
    const enc = await tokenizer.encode(text, null, { addSpecialTokens: req.add_special_tokens });
    ids.push(enc.getIds());
  }
  process.stdout.write(JSON.stringify({ ids }));
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
