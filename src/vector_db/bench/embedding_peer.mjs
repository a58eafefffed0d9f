// The embedding side of the documents benchmark: each text tokenized by @huggingface/tokenizers
// (cut to 512 tokens as the model's tokenizer does) and run by onnxruntime-node on the same
// network, the last hidden state mean-pooled and normalised, one text per run as ingestion does.
// Prints {"seconds": best wall time of one pass over all texts}.
// Usage: node embedding_peer.mjs MODULE_DIR MODEL_DIR TEXTS.json ROUNDS
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

const [moduleDir, modelDir, textsPath, rounds] = process.argv.slice(2);
const require = createRequire(join(moduleDir, "noop.js"));
const { Tokenizer } = require("@huggingface/tokenizers");
const ort = require("onnxruntime-node");
const tokenizer = new Tokenizer(JSON.parse(readFileSync(join(modelDir, "tokenizer.json"), "utf8")),
                                JSON.parse(readFileSync(join(modelDir, "tokenizer_config.json"), "utf8")));
const session = await ort.InferenceSession.create(join(modelDir, "onnx", "model_quantized.onnx"));
const texts = JSON.parse(readFileSync(textsPath, "utf8"));

async function embed(text) {
  let ids = tokenizer.encode(text).ids.map(Number);
  if (ids.length > 512) ids = ids.slice(0, 511).concat([ids[ids.length - 1]]);
  const n = ids.length;
  const tensor = (values) => new ort.Tensor("int64", BigInt64Array.from(values.map(BigInt)), [1, n]);
  const result = await session.run({
    input_ids: tensor(ids),
    attention_mask: tensor(ids.map(() => 1)),
    token_type_ids: tensor(ids.map(() => 0)),
  });
  const hidden = result.last_hidden_state;
  const width = hidden.dims[2];
  const mean = new Float32Array(width);
  for (let t = 0; t < n; t++) for (let d = 0; d < width; d++) mean[d] += hidden.data[t * width + d];
  let norm = 0;
  for (let d = 0; d < width; d++) { mean[d] /= n; norm += mean[d] * mean[d]; }
  norm = Math.sqrt(norm);
  for (let d = 0; d < width; d++) mean[d] /= norm;
  return mean;
}

let best = Infinity;
for (let r = 0; r <= Number(rounds); r++) {  // round 0 warms up
  const start = process.hrtime.bigint();
  for (const text of texts) await embed(text);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (r > 0) best = Math.min(best, seconds);
}
process.stdout.write(JSON.stringify({ seconds: best }));
