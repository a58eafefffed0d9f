// Token ids of each line of a JSON array of texts, by @huggingface/tokenizers, cut to 512 tokens
// the way the model's tokenizer truncates ([CLS], the first 510 tokens, [SEP]).
// Usage: node tokenize_oracle.mjs MODULE_DIR TOKENIZER_DIR < texts.json > ids.json
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

const [moduleDir, tokenizerDir] = process.argv.slice(2);
const require = createRequire(join(moduleDir, "noop.js"));
const { Tokenizer } = require("@huggingface/tokenizers");
const tokenizer = new Tokenizer(JSON.parse(readFileSync(join(tokenizerDir, "tokenizer.json"), "utf8")),
                                JSON.parse(readFileSync(join(tokenizerDir, "tokenizer_config.json"), "utf8")));
const texts = JSON.parse(readFileSync(0, "utf8"));
const out = texts.map((text) => {
  let ids = tokenizer.encode(text).ids.map(Number);
  if (ids.length > 512) ids = ids.slice(0, 511).concat([ids[ids.length - 1]]);
  return ids;
});
process.stdout.write(JSON.stringify(out));
