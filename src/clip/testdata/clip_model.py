"""CLIP-style model directories for the CLIP engine's tests and benchmark.

usage: clip_model.py OUT_DIR VARIANT                  writes OUT_DIR/model.onnx and
                                                      the model directory OUT_DIR/VARIANT
       clip_model.py forward DIR image VALUES DIM     prints the unit vector of an image
       clip_model.py forward DIR text ROWS DIM        prints the unit vector of a text

VARIANT, each a directory as the installer leaves one ("config.json",
"tokenizer.json" and the ONNX files):
  unified         the default model's configuration (unified, dim 512, 224 pixels, 52
                  tokens, "input_ids" and "attention_mask"); both outputs [1, 512]
  unified-wide    the same with outputs [1, 1024]
  unified-narrow  the same with outputs [1, 256]
  unified-positions  the same with a third text input "position_ids", also in the
                  configuration
  split           no "mode": "vision.onnx" (224 pixels -> [1, 8]) and "text.onnx" (16
                  tokens with token types -> [1, 16]), dim 8
  unified-vit     the default configuration with a ViT-shaped vision side (16 x 16
                  patches, 12 encoder layers of width 512 sharing one set of weights),
                  for the benchmark: in float32 of the order of what a run of the
                  default model's quantised ViT-B/16 and text tower costs

The vision side of the test models pools the normalised image to 4 x 4 cells per
channel and projects them (tanh); the text side averages token embeddings over the
attention mask (plus token-type embeddings when the model has that input) and projects
them (tanh). Weights come from a seeded generator, so every run writes the same models,
and a red and a blue picture give different vectors.

VALUES is the float32 input [1, 3, 224, 224] as raw little-endian bytes; ROWS holds the
token ids, the mask and the token types, one line each. forward takes the last DIM
output values and scales them to unit length in float64, independently of the engine.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
TEXT_WIDTH = 16

VARIANTS = {
    "unified": dict(mode="unified", size=224, tokens=52, out=512, dim=512, vit=False),
    "unified-wide": dict(mode="unified", size=224, tokens=52, out=1024, dim=512, vit=False),
    "unified-narrow": dict(mode="unified", size=224, tokens=52, out=256, dim=512, vit=False),
    "unified-positions": dict(mode="unified", size=224, tokens=52, out=512, dim=512, vit=False,
                              positions=True),
    "split": dict(mode="split", size=224, tokens=16, vision_out=8, text_out=16, dim=8, vit=False),
    "unified-vit": dict(mode="unified", size=224, tokens=52, out=512, dim=512, vit=True),
}

MEAN = [0.48145466, 0.4578275, 0.40821073]
STD = [0.26862954, 0.26130258, 0.27577711]


def vocabulary():
    pieces = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    pieces += [chr(c) for c in range(0x21, 0x7F) if not chr(c).isupper()]
    pieces += ["##" + chr(c) for c in range(ord("a"), ord("z") + 1)]
    pieces += ["##" + chr(c) for c in range(ord("0"), ord("9") + 1)]
    pieces += ["red", "blue", "sky", "car", "the", "##s"]
    pieces += list("。！？，、；：“”（）《》")
    pieces += [chr(c) for c in range(0x4E00, 0x9FA6)]
    return pieces


def tokenizer_json(pieces):
    return {
        "version": "1.0",
        "added_tokens": [{"id": i, "content": p, "special": True} for i, p in enumerate(pieces[:5])],
        "normalizer": {"type": "BertNormalizer", "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
        },
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "vocab": {p: i for i, p in enumerate(pieces)}},
    }


class Graph:
    def __init__(self):
        self.nodes, self.inits = [], []

    def const(self, name, array):
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def node(self, op, ins, out, **attrs):
        self.nodes.append(helper.make_node(op, ins, [out], **attrs))
        return out


def weights(cfg, vocab_size):
    rng = np.random.default_rng(20240612)

    def normal(*shape, scale=0.5):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    vision_out = cfg.get("vision_out", cfg.get("out"))
    text_out = cfg.get("text_out", cfg.get("out"))
    w = {
        "v_w": normal(48, vision_out),
        "v_b": normal(vision_out, scale=0.1),
        "t_emb": normal(vocab_size, TEXT_WIDTH),
        "t_type": normal(2, TEXT_WIDTH),
        "t_pos": normal(cfg["tokens"], TEXT_WIDTH),
        "t_w": normal(TEXT_WIDTH, text_out),
        "t_b": normal(text_out, scale=0.1),
    }
    if cfg["vit"]:
        h, f = 512, 2048
        w["p_w"] = normal(h, 3, 16, 16, scale=0.02)
        w["p_b"] = normal(h, scale=0.02)
        w["p_pos"] = normal(1, 196, h, scale=0.02)
        w["p_out"] = normal(h, vision_out, scale=0.05)
        # One set of layer weights serves every layer: the cost of a deep
        # model in a small file.
        for name, shape in [("q", (h, h)), ("k", (h, h)), ("v", (h, h)), ("o", (h, h)),
                            ("f1", (h, f)), ("f2", (f, h))]:
            w[f"l_{name}"] = normal(*shape, scale=0.02)
            w[f"l_{name}_b"] = normal(shape[1], scale=0.02)
        for ln in ("ln1", "ln2"):
            w[f"l_{ln}_g"] = np.ones(h, np.float32)
            w[f"l_{ln}_b"] = np.zeros(h, np.float32)
    return w


def vision_side(g, cfg, w, pixels, out):
    size = cfg["size"]
    if not cfg["vit"]:
        cell = size // 4
        pooled = g.node("AveragePool", [pixels], "v_pool", kernel_shape=[cell, cell], strides=[cell, cell])
        flat = g.node("Reshape", [pooled, g.const("v_shape", np.array([1, 48], np.int64))], "v_flat")
        proj = g.node("Add", [g.node("MatMul", [flat, "v_w"], "v_mm"), "v_b"], "v_proj")
        return g.node("Tanh", [proj], out)
    # ViT: patch embedding, encoder layers, mean over patches, projection.
    h, heads = 512, 8
    dh = h // heads
    x = g.node("Conv", [pixels, "p_w", "p_b"], "p_conv", kernel_shape=[16, 16], strides=[16, 16])
    x = g.node("Reshape", [x, g.const("p_flat", np.array([1, h, 196], np.int64))], "p_seq")
    x = g.node("Transpose", [x], "p_tokens", perm=[0, 2, 1])
    x = g.node("Add", [x, "p_pos"], "p_x")
    g.const("shape_heads", np.array([0, 0, heads, dh], np.int64))
    g.const("shape_merge", np.array([0, 0, h], np.int64))
    g.const("inv_sqrt_dh", np.array(1.0 / np.sqrt(dh), np.float32))
    g.const("one", np.array(1.0, np.float32))
    g.const("half", np.array(0.5, np.float32))
    g.const("inv_sqrt2", np.array(1.0 / np.sqrt(2.0), np.float32))
    for i in range(12):
        p = f"l{i}_"

        def proj(inp, name):
            return g.node("Add", [g.node("MatMul", [inp, "l_" + name], p + name + "_mm"), "l_" + name + "_b"],
                          p + name + "_out")

        def split(t, name, perm):
            return g.node("Transpose", [g.node("Reshape", [t, "shape_heads"], name + "_r")], name + "_t",
                          perm=perm)

        q = split(proj(x, "q"), p + "qh", [0, 2, 1, 3])
        k = split(proj(x, "k"), p + "kh", [0, 2, 3, 1])
        v = split(proj(x, "v"), p + "vh", [0, 2, 1, 3])
        s = g.node("Mul", [g.node("MatMul", [q, k], p + "qk"), "inv_sqrt_dh"], p + "scaled")
        probs = g.node("Softmax", [s], p + "probs", axis=-1)
        ctx = g.node("MatMul", [probs, v], p + "ctx")
        ctx = g.node("Reshape", [g.node("Transpose", [ctx], p + "ctx_t", perm=[0, 2, 1, 3]), "shape_merge"],
                     p + "ctx_m")
        x = g.node("Add", [x, proj(ctx, "o")], p + "res1")
        x = g.node("LayerNormalization", [x, "l_ln1_g", "l_ln1_b"], p + "x1", axis=-1, epsilon=1e-6)
        f = proj(x, "f1")
        gelu = g.node("Mul", [g.node("Mul", [f, "half"], p + "g_half"),
                              g.node("Add", ["one", g.node("Erf", [g.node("Mul", [f, "inv_sqrt2"], p + "g_s")],
                                                           p + "g_erf")], p + "g_1")], p + "gelu")
        x = g.node("Add", [x, proj(gelu, "f2")], p + "res2")
        x = g.node("LayerNormalization", [x, "l_ln2_g", "l_ln2_b"], p + "x2", axis=-1, epsilon=1e-6)
    pooled = g.node("ReduceMean", [x], "p_mean", axes=[1], keepdims=0)
    return g.node("MatMul", [pooled, "p_out"], out)


def text_side(g, w, ids, mask, types, out, positions=None):
    x = g.node("Gather", ["t_emb", ids], "t_words")
    if types is not None:
        x = g.node("Add", [x, g.node("Gather", ["t_type", types], "t_types")], "t_wt")
    if positions is not None:
        x = g.node("Add", [x, g.node("Gather", ["t_pos", positions], "t_positions")], "t_wp")
    maskf = g.node("Cast", [mask], "t_maskf", to=TensorProto.FLOAT)
    m3 = g.node("Unsqueeze", [maskf, g.const("t_axis2", np.array([2], np.int64))], "t_mask3")
    summed = g.node("ReduceSum", [g.node("Mul", [x, m3], "t_masked"), g.const("t_axis1", np.array([1], np.int64))],
                    "t_sum", keepdims=0)
    count = g.node("ReduceSum", [maskf, "t_axis1"], "t_count", keepdims=1)
    mean = g.node("Div", [summed, count], "t_mean")
    proj = g.node("Add", [g.node("MatMul", [mean, "t_w"], "t_mm"), "t_b"], "t_proj")
    return g.node("Tanh", [proj], out)


def finish(g, name, inputs, outputs):
    graph = helper.make_graph(g.nodes, name, inputs, outputs, g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def tensor(name, dtype, shape):
    return helper.make_tensor_value_info(name, dtype, shape)


def build_unified(cfg, w):
    g = Graph()
    positions = cfg.get("positions", False)
    unused = {"t_type"} | (set() if positions else {"t_pos"}) | ({"v_w", "v_b"} if cfg["vit"] else set())
    for k, v in w.items():
        if k not in unused:
            g.const(k, v)
    size, tokens, out = cfg["size"], cfg["tokens"], cfg["out"]
    vision_side(g, cfg, w, "pixel_values", "image_embeds")
    text_side(g, w, "input_ids", "attention_mask", None, "text_embeds", "position_ids" if positions else None)
    extra = [tensor("position_ids", TensorProto.INT64, [1, tokens])] if positions else []
    return finish(g, "clip_unified",
                  [tensor("pixel_values", TensorProto.FLOAT, [1, 3, size, size]),
                   tensor("input_ids", TensorProto.INT64, [1, tokens]),
                   tensor("attention_mask", TensorProto.INT64, [1, tokens])] + extra,
                  [tensor("image_embeds", TensorProto.FLOAT, [1, out]),
                   tensor("text_embeds", TensorProto.FLOAT, [1, out])])


def build_split(cfg, w):
    vision = Graph()
    for k in ("v_w", "v_b"):
        vision.const(k, w[k])
    vision_side(vision, cfg, w, "pixel_values", "image_embeds")
    size, tokens = cfg["size"], cfg["tokens"]
    vision_model = finish(vision, "clip_vision",
                          [tensor("pixel_values", TensorProto.FLOAT, [1, 3, size, size])],
                          [tensor("image_embeds", TensorProto.FLOAT, [1, cfg["vision_out"]])])
    text = Graph()
    for k in ("t_emb", "t_type", "t_w", "t_b"):
        text.const(k, w[k])
    text_side(text, w, "input_ids", "attention_mask", "token_type_ids", "text_embeds")
    text_model = finish(text, "clip_text",
                        [tensor("input_ids", TensorProto.INT64, [1, tokens]),
                         tensor("attention_mask", TensorProto.INT64, [1, tokens]),
                         tensor("token_type_ids", TensorProto.INT64, [1, tokens])],
                        [tensor("text_embeds", TensorProto.FLOAT, [1, cfg["text_out"]])])
    return vision_model, text_model


def write(out_dir, variant):
    cfg = VARIANTS[variant]
    pieces = vocabulary()
    w = weights(cfg, len(pieces))
    model_dir = os.path.join(out_dir, variant)
    os.makedirs(model_dir)
    conf = {"dim": cfg["dim"], "image_size": cfg["size"], "mean": MEAN, "std": STD,
            "max_text_tokens": cfg["tokens"]}
    if cfg["mode"] == "unified":
        model = build_unified(cfg, w)
        onnx.save(model, os.path.join(out_dir, "model.onnx"))
        os.link(os.path.join(out_dir, "model.onnx"), os.path.join(model_dir, "model_quantized.onnx"))
        conf.update({"mode": "unified", "file": "model_quantized.onnx", "image_inputs": ["pixel_values"],
                     "text_inputs": ["input_ids", "attention_mask"] + (["position_ids"] if cfg.get("positions") else []),
                     "image_output": "image_embeds",
                     "text_output": "text_embeds", "dummy_text": "图片"})
    else:
        vision_model, text_model = build_split(cfg, w)
        onnx.save(vision_model, os.path.join(model_dir, "vision.onnx"))
        onnx.save(text_model, os.path.join(model_dir, "text.onnx"))
        os.link(os.path.join(model_dir, "vision.onnx"), os.path.join(out_dir, "model.onnx"))
        conf.update({"vision": {"file": "vision.onnx", "inputs": ["pixel_values"], "outputs": ["image_embeds"]},
                     "text": {"file": "text.onnx", "inputs": ["input_ids", "attention_mask", "token_type_ids"],
                              "outputs": ["text_embeds"]}})
    with open(os.path.join(model_dir, "config.json"), "w", encoding="utf-8") as f:
        json.dump(conf, f, ensure_ascii=False, indent=2)
    with open(os.path.join(model_dir, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(pieces), f, ensure_ascii=False)
    if not cfg["vit"]:
        np.savez(os.path.join(out_dir, "weights.npz"), **w)


def unit_tail(v, dim):
    v = v.astype(np.float64)[-dim:]
    return v / np.sqrt((v * v).sum())


def print_forward(model_dir, side, input_file, dim):
    cfg = VARIANTS[os.path.basename(model_dir)]
    w = {k: v.astype(np.float64) for k, v in np.load(os.path.join(os.path.dirname(model_dir), "weights.npz")).items()}
    if side == "image":
        size = cfg["size"]
        x = np.fromfile(input_file, dtype="<f4").astype(np.float64).reshape(3, size, size)
        cell = size // 4
        pooled = x.reshape(3, 4, cell, 4, cell).mean(axis=(2, 4)).reshape(48)
        out = np.tanh(pooled @ w["v_w"] + w["v_b"])
    else:
        with open(input_file) as f:
            rows = [np.array(list(map(int, line.split())), np.int64) for line in f if line.strip()]
        ids, mask, types = rows
        x = w["t_emb"][ids]
        if cfg["mode"] == "split":
            x = x + w["t_type"][types]
        m = mask.astype(np.float64)
        mean = (x * m[:, None]).sum(0) / m.sum()
        out = np.tanh(mean @ w["t_w"] + w["t_b"])
    print(" ".join(repr(float(np.float32(x))) for x in unit_tail(out, dim)))


if __name__ == "__main__":
    if sys.argv[1] == "forward":
        print_forward(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    else:
        write(sys.argv[1], sys.argv[2])
