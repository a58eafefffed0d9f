#!/usr/bin/python3
"""Writes a tiny text-embedding network shaped like the quantised nomic-embed-text-v1.5 export.

Usage: make_tiny_embedder.py OUT.onnx VOCAB_SIZE

Inputs input_ids, attention_mask and token_type_ids ([batch, tokens], int64); output
last_hidden_state ([batch, tokens, 768], float). The hidden state of a token is its word embedding
plus its type embedding, plus a dynamically quantised matrix product of that sum
(DynamicQuantizeLinear + MatMulInteger, as the quantised network computes its layers). Weights
are random with a fixed seed, so every run writes the same network.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WIDTH = 768


def main():
    out, vocab = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(7)
    words = rng.standard_normal((vocab, WIDTH)).astype(np.float32)
    types = (0.1 * rng.standard_normal((2, WIDTH))).astype(np.float32)
    weights = rng.integers(0, 256, size=(WIDTH, WIDTH), dtype=np.uint8)
    inits = [
        numpy_helper.from_array(words, "word_embeddings"),
        numpy_helper.from_array(types, "type_embeddings"),
        numpy_helper.from_array(weights, "w_quant"),
        numpy_helper.from_array(np.array(128, dtype=np.uint8), "w_zero_point"),
        numpy_helper.from_array(np.array(0.0005, dtype=np.float32), "w_scale"),
    ]
    nodes = [
        helper.make_node("Gather", ["word_embeddings", "input_ids"], ["word"], axis=0),
        helper.make_node("Gather", ["type_embeddings", "token_type_ids"], ["type"], axis=0),
        helper.make_node("Add", ["word", "type"], ["x"]),
        helper.make_node("DynamicQuantizeLinear", ["x"], ["xq", "x_scale", "x_zero_point"]),
        helper.make_node("MatMulInteger", ["xq", "w_quant", "x_zero_point", "w_zero_point"], ["acc"]),
        helper.make_node("Cast", ["acc"], ["acc_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["x_scale", "w_scale"], ["scale"]),
        helper.make_node("Mul", ["acc_f", "scale"], ["mixed"]),
        helper.make_node("Tanh", ["mixed"], ["mixed_t"]),
        helper.make_node("Add", ["x", "mixed_t"], ["last_hidden_state"]),
    ]
    dims = ["batch", "tokens"]
    graph = helper.make_graph(
        nodes,
        "tiny_embedder",
        [helper.make_tensor_value_info(n, TensorProto.INT64, dims)
         for n in ("input_ids", "attention_mask", "token_type_ids")],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, dims + [WIDTH])],
        inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="qel-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, out)


if __name__ == "__main__":
    main()
