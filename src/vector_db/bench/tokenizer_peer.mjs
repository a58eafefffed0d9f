// The tokenizer side of the documents benchmark: @huggingface/tokenizers encoding the same texts.
// Prints {"seconds": best wall time of one pass over all texts, "tokens": ids in one pass}.
// Usage: node tokenizer_peer.mjs MODULE_DIR TOKENIZER_DIR TEXTS.json ROUNDS
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

const [moduleDir, tokenizerDir, textsPath, rounds] = process.argv.slice(2);
const require = createRequire(join(moduleDir, "noop.js"));
const { Tokenizer } = require("@huggingface/tokenizers");
const tokenizer = new Tokenizer(JSON.parse(readFileSync(join(tokenizerDir, "tokenizer.json"), "utf8")),
                                JSON.parse(readFileSync(join(tokenizerDir, "tokenizer_config.json"), "utf8")));
const texts = JSON.parse(readFileSync(textsPath, "utf8"));
let best = Infinity, tokens = 0;
for (let r = 0; r <= Number(rounds); r++) {  // round 0 warms up
  const start = process.hrtime.bigint();
  tokens = 0;
  for (const text of texts) tokens += Math.min(tokenizer.encode(text).ids.length, 512);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (r > 0) best = Math.min(best, seconds);
}
process.stdout.write(JSON.stringify({ seconds: best, tokens }));
