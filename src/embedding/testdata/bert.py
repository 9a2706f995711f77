"""A BERT-shaped sentence-embedding model for the local text engine's tests and benchmark.

usage: bert.py OUT_DIR VARIANT          writes the model and its directory
       bert.py forward DIR ROWS_FILE    prints the unit [CLS] vector of each row

VARIANT is "tiny" (hidden size 8, one layer: the tests), "tiny-boolmask" (the same
with a boolean attention mask) or "small" (hidden size 512, four layers, the shape
of bge-small-zh-v1.5: the benchmark). OUT_DIR/model.onnx is the model; the model
directory OUT_DIR/bert-VARIANT holds "model_optimized.onnx", "vocab.txt",
"config.json" and "tokenizer_config.json" as an installed model does.

The graph is a post-LayerNorm transformer encoder: word, token-type and position
embeddings, then per layer multi-head self-attention with the padding masked out
and a GELU feed-forward block. Inputs "input_ids", "attention_mask",
"token_type_ids" of shape [batch, 512]; output "last_hidden_state" [batch, 512,
hidden]. Weights come from a seeded generator, so every run writes the same model.

ROWS_FILE holds three lines per row (ids, mask, token types; 512 integers each);
the forward pass is numpy's own, from the weights saved beside the model.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
SEQ = 512

VARIANTS = {
    "tiny": dict(hidden=8, layers=1, heads=2, ffn=16, scale=0.5, boolmask=False),
    "tiny-boolmask": dict(hidden=8, layers=1, heads=2, ffn=16, scale=0.5, boolmask=True),
    "small": dict(hidden=512, layers=4, heads=8, ffn=2048, scale=0.02, boolmask=False),
}


def vocabulary():
    pieces = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    pieces += [chr(c) for c in range(0x21, 0x7F) if not chr(c).isupper()]
    pieces += ["##" + chr(c) for c in range(ord("a"), ord("z") + 1)]
    pieces += ["##" + chr(c) for c in range(ord("0"), ord("9") + 1)]
    pieces += ["the", "##ing", "##ed", "hello", "world"]
    pieces += list("。！？，、；：“”（）《》")
    pieces += [chr(c) for c in range(0x4E00, 0x9FA6)]
    return pieces


def weights(cfg, vocab_size):
    rng = np.random.default_rng(20240611)
    h, f, s = cfg["hidden"], cfg["ffn"], cfg["scale"]

    def normal(*shape):
        return (rng.standard_normal(shape) * s).astype(np.float32)

    w = {
        "word": normal(vocab_size, h),
        "type": normal(2, h),
        "pos": normal(SEQ, h),
        "emb_g": np.ones(h, np.float32),
        "emb_b": np.zeros(h, np.float32),
    }
    for i in range(cfg["layers"]):
        for name, shape in [("q", (h, h)), ("k", (h, h)), ("v", (h, h)), ("o", (h, h)),
                            ("f1", (h, f)), ("f2", (f, h))]:
            w[f"l{i}_{name}"] = normal(*shape)
            w[f"l{i}_{name}_b"] = normal(shape[1])
        for ln in ("ln1", "ln2"):
            w[f"l{i}_{ln}_g"] = (1 + normal(h)).astype(np.float32)
            w[f"l{i}_{ln}_b"] = normal(h)
    return w


def build(cfg, w):
    h, heads = cfg["hidden"], cfg["heads"]
    dh = h // heads
    nodes, inits = [], []

    def const(name, array):
        inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def node(op, ins, out, **attrs):
        nodes.append(helper.make_node(op, ins, [out], **attrs))
        return out

    for name, array in w.items():
        const(name, array)
    const("pos_idx", np.arange(SEQ, dtype=np.int64))
    const("shape_heads", np.array([0, 0, heads, dh], np.int64))
    const("shape_merge", np.array([0, 0, h], np.int64))
    const("axes_12", np.array([1, 2], np.int64))
    const("one", np.array(1.0, np.float32))
    const("neg", np.array(-10000.0, np.float32))
    const("inv_sqrt_dh", np.array(1.0 / np.sqrt(dh), np.float32))
    const("inv_sqrt2", np.array(1.0 / np.sqrt(2.0), np.float32))
    const("half", np.array(0.5, np.float32))

    words = node("Gather", ["word", "input_ids"], "words")
    types = node("Gather", ["type", "token_type_ids"], "types")
    pos = node("Gather", ["pos", "pos_idx"], "positions")
    x = node("Add", [node("Add", [words, types], "wt"), pos], "emb")
    x = node("LayerNormalization", [x, "emb_g", "emb_b"], "emb_ln", axis=-1, epsilon=1e-12)

    maskf = node("Cast", ["attention_mask"], "maskf", to=TensorProto.FLOAT)
    bias = node("Mul", [node("Sub", ["one", maskf], "unmasked"), "neg"], "mask_bias0")
    bias = node("Unsqueeze", [bias, "axes_12"], "mask_bias")  # [N, 1, 1, S]

    for i in range(cfg["layers"]):
        p = f"l{i}_"

        def proj(inp, name):
            return node("Add", [node("MatMul", [inp, p + name], p + name + "_mm"), p + name + "_b"],
                        p + name + "_out")

        def split(t, name, perm):
            return node("Transpose", [node("Reshape", [t, "shape_heads"], name + "_r")], name + "_t",
                        perm=perm)

        q = split(proj(x, "q"), p + "qh", [0, 2, 1, 3])
        k = split(proj(x, "k"), p + "kh", [0, 2, 3, 1])
        v = split(proj(x, "v"), p + "vh", [0, 2, 1, 3])
        scores = node("Mul", [node("MatMul", [q, k], p + "qk"), "inv_sqrt_dh"], p + "scaled")
        scores = node("Add", [scores, "mask_bias"], p + "masked")
        probs = node("Softmax", [scores], p + "probs", axis=-1)
        ctx = node("MatMul", [probs, v], p + "ctx")
        ctx = node("Reshape", [node("Transpose", [ctx], p + "ctx_t", perm=[0, 2, 1, 3]), "shape_merge"],
                   p + "ctx_m")
        x = node("Add", [x, proj(ctx, "o")], p + "res1")
        x = node("LayerNormalization", [x, p + "ln1_g", p + "ln1_b"], p + "x1", axis=-1, epsilon=1e-12)
        f = proj(x, "f1")
        gelu = node("Mul", [node("Mul", [f, "half"], p + "g_half"),
                            node("Add", ["one", node("Erf", [node("Mul", [f, "inv_sqrt2"], p + "g_s")],
                                                     p + "g_erf")], p + "g_1")], p + "gelu")
        x = node("Add", [x, proj(gelu, "f2")], p + "res2")
        x = node("LayerNormalization", [x, p + "ln2_g", p + "ln2_b"],
                 "last_hidden_state" if i == cfg["layers"] - 1 else p + "x2", axis=-1, epsilon=1e-12)

    mask_type = TensorProto.BOOL if cfg["boolmask"] else TensorProto.INT64
    graph = helper.make_graph(
        nodes, "bert",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", SEQ]),
         helper.make_tensor_value_info("attention_mask", mask_type, ["batch", SEQ]),
         helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", SEQ])],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", SEQ, h])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def layer_norm(x, g, b):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-12) * g + b


def erf(x):
    from math import erf as scalar_erf
    return np.vectorize(scalar_erf, otypes=[np.float64])(x)


def forward(cfg, w, ids, mask, types):
    """numpy's float64 forward pass; returns last_hidden_state."""
    h, heads = cfg["hidden"], cfg["heads"]
    dh = h // heads
    w = {k: v.astype(np.float64) for k, v in w.items()}
    x = w["word"][ids] + w["type"][types] + w["pos"][np.arange(SEQ)]
    x = layer_norm(x, w["emb_g"], w["emb_b"])
    bias = ((1.0 - mask.astype(np.float64)) * -10000.0)[:, None, None, :]
    n = ids.shape[0]
    for i in range(cfg["layers"]):
        p = f"l{i}_"

        def proj(t, name):
            return t @ w[p + name] + w[p + name + "_b"]

        q = proj(x, "q").reshape(n, SEQ, heads, dh).transpose(0, 2, 1, 3)
        k = proj(x, "k").reshape(n, SEQ, heads, dh).transpose(0, 2, 3, 1)
        v = proj(x, "v").reshape(n, SEQ, heads, dh).transpose(0, 2, 1, 3)
        s = q @ k / np.sqrt(dh) + bias
        s = np.exp(s - s.max(-1, keepdims=True))
        probs = s / s.sum(-1, keepdims=True)
        ctx = (probs @ v).transpose(0, 2, 1, 3).reshape(n, SEQ, h)
        x = layer_norm(x + proj(ctx, "o"), w[p + "ln1_g"], w[p + "ln1_b"])
        f = proj(x, "f1")
        f = 0.5 * f * (1.0 + erf(f / np.sqrt(2.0)))
        x = layer_norm(x + proj(f, "f2"), w[p + "ln2_g"], w[p + "ln2_b"])
    return x


def write(out_dir, variant):
    cfg = VARIANTS[variant]
    pieces = vocabulary()
    w = weights(cfg, len(pieces))
    model = build(cfg, w)
    onnx.save(model, os.path.join(out_dir, "model.onnx"))
    model_dir = os.path.join(out_dir, "bert-" + variant)
    os.makedirs(model_dir)
    os.link(os.path.join(out_dir, "model.onnx"), os.path.join(model_dir, "model_optimized.onnx"))
    with open(os.path.join(model_dir, "vocab.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(pieces) + "\n")
    with open(os.path.join(model_dir, "config.json"), "w") as f:
        json.dump({"architectures": ["BertModel"], "hidden_size": cfg["hidden"],
                   "num_hidden_layers": cfg["layers"], "num_attention_heads": cfg["heads"],
                   "intermediate_size": cfg["ffn"], "max_position_embeddings": SEQ,
                   "vocab_size": len(pieces)}, f, indent=2)
    with open(os.path.join(model_dir, "tokenizer_config.json"), "w") as f:
        f.write('{\n  "do_lower_case": true,\n  "model_max_length": 512\n}\n')
    if variant != "small":
        np.savez(os.path.join(out_dir, "weights.npz"), **w)


def print_forward(model_dir, rows_file):
    out_dir = os.path.dirname(model_dir)
    variant = os.path.basename(model_dir)[len("bert-"):]
    cfg = VARIANTS[variant]
    w = dict(np.load(os.path.join(out_dir, "weights.npz")))
    with open(rows_file) as f:
        lines = [list(map(int, line.split())) for line in f if line.strip()]
    ids = np.array(lines[0::3], np.int64)
    mask = np.array(lines[1::3], np.int64)
    types = np.array(lines[2::3], np.int64)
    cls = forward(cfg, w, ids, mask, types)[:, 0, :]
    for v in cls:
        norm = np.sqrt((v * v).sum())
        print(" ".join(repr(float(np.float32(x / norm))) for x in v))


if __name__ == "__main__":
    if sys.argv[1] == "forward":
        print_forward(sys.argv[2], sys.argv[3])
    else:
        write(sys.argv[1], sys.argv[2])
