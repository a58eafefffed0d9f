# The search side of the documents benchmark: numpy brute-force cosine similarity of one query to
# every stored embedding (norms computed per query, as the store does), the most similar `limit`
# found by a partial sort. The data is loaded before timing. Prints
# {"seconds": median per query, "top": the indexes found, most similar first}.
# Usage: python3 cosine_peer.py EMBEDDINGS.f32 QUERY.f32 DIM LIMIT REPEATS
import json
import sys
import time

import numpy as np

embeddings_path, query_path, dim, limit, repeats = sys.argv[1:]
dim, limit, repeats = int(dim), int(limit), int(repeats)
matrix = np.fromfile(embeddings_path, dtype=np.float32).reshape(-1, dim)
query = np.fromfile(query_path, dtype=np.float32)


def search():
    sims = (matrix @ query) / (np.linalg.norm(matrix, axis=1) * np.linalg.norm(query))
    top = np.argpartition(-sims, limit)[:limit]
    return top[np.argsort(-sims[top])]


search()
times = []
for _ in range(repeats):
    start = time.perf_counter()
    top = search()
    times.append(time.perf_counter() - start)
print(json.dumps({"seconds": sorted(times)[len(times) // 2], "top": [int(i) for i in top]}))
