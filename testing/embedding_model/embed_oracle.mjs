// Embeddings of token-id lists by onnxruntime-node on the same network: the last hidden state
// averaged over the tokens, then normalised to length 1.
// Usage: node embed_oracle.mjs MODULE_DIR MODEL.onnx < ids.json > vectors.json
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

const [moduleDir, modelPath] = process.argv.slice(2);
const require = createRequire(join(moduleDir, "noop.js"));
const ort = require("onnxruntime-node");
const session = await ort.InferenceSession.create(modelPath);
const lists = JSON.parse(readFileSync(0, "utf8"));
const out = [];
for (const ids of lists) {
  const n = ids.length;
  const tensor = (values) => new ort.Tensor("int64", BigInt64Array.from(values.map(BigInt)), [1, n]);
  const result = await session.run({
    input_ids: tensor(ids),
    attention_mask: tensor(ids.map(() => 1)),
    token_type_ids: tensor(ids.map(() => 0)),
  });
  const hidden = result.last_hidden_state;
  const width = hidden.dims[2];
  const mean = new Float64Array(width);
  for (let t = 0; t < n; t++) for (let d = 0; d < width; d++) mean[d] += hidden.data[t * width + d];
  let norm = 0;
  for (let d = 0; d < width; d++) { mean[d] /= n; norm += mean[d] * mean[d]; }
  norm = Math.sqrt(norm);
  out.push(Array.from(mean, (x) => x / norm));
}
process.stdout.write(JSON.stringify(out));
