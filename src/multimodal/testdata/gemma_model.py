"""EmbeddingGemma-shaped model directories for the multimodal engine's tests and benchmark.

usage: gemma_model.py OUT_DIR VARIANT [GEMMA3_TOKENIZER]
       gemma_model.py forward OUT_DIR text IDS DIM
       gemma_model.py forward OUT_DIR image PIXELS POSITIONS DIM
       gemma_model.py forward OUT_DIR audio FRAMES MASK DIM

Writes OUT_DIR/model.onnx (the backbone) and the model directory OUT_DIR/VARIANT as the
installer leaves one: "model.onnx" with "model.onnx_data", "tokenizer.json",
"vision_encoder_q4.onnx" with "vision_encoder_q4.onnx_data" and "audio_encoder_q4.onnx"
with "audio_encoder_q4.onnx_data" (the weights in the external-data files).

VARIANT:
  tiny     a small BPE tokenizer with byte fallback and the media tokens as added tokens;
           towers whose soft-token count T follows the input (the valid patches / 9, the
           valid frames among every fourth)
  fixed-t  the same, but both towers always give 4 rows
  narrow   the same, but both towers give rows of 256 values
  gemma3   the real Gemma 3 tokenizer.json (path as argument) with the media tokens
           appended as added tokens; towers as tiny
  bench    gemma3's tokenizer and a backbone of two transformer layers of width 768;
           towers as tiny

The backbone (inputs "input_ids", "attention_mask" int64 [1, L], "image_features",
"video_features", "audio_features" float [T, 512]; output "sentence_embedding" [1, 768])
embeds each id modulo its table size, puts the k-th media feature row (projected) in
place of the k-th soft token of that medium, averages over the attention mask and
projects to 768 values (tanh). More soft tokens than feature rows make the run fail,
as the real model does. Weights come from a seeded generator.

forward is numpy's own pipeline from the saved weights: for image and audio it runs the
tower, lays out the ids begin, opening token, T soft tokens, closing token, end itself,
and runs the backbone; it prints the first DIM values scaled to unit length (float64).
PIXELS is float32 [2520 * 768] and POSITIONS int64 [2520 * 2], FRAMES float32 [F * 128],
MASK one byte per frame, all raw little-endian; IDS holds the ids on one line.
"""
import json
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
WIDTH = 768
FEATURE = 512
PATCHES = 2520

MEDIA = ["<|image>", "<|image|>", "<image|>", "<|audio>", "<|audio|>", "<audio|>"]

VARIANTS = {
    "tiny": dict(tokenizer="tiny", hidden=32, layers=0, rows=None, feature=FEATURE),
    "fixed-t": dict(tokenizer="tiny", hidden=32, layers=0, rows=4, feature=FEATURE),
    "narrow": dict(tokenizer="tiny", hidden=32, layers=0, rows=None, feature=256),
    "gemma3": dict(tokenizer="gemma3", hidden=32, layers=0, rows=None, feature=FEATURE),
    "bench": dict(tokenizer="gemma3", hidden=768, layers=2, rows=None, feature=FEATURE),
}


def tiny_tokenizer():
    """Byte fallback for everything, a few characters and merges, the media tokens."""
    specials = ["<pad>", "<eos>", "<bos>", "<unk>"]
    vocab = {t: i for i, t in enumerate(specials)}
    for b in range(256):
        vocab["<0x%02X>" % b] = len(vocab)
    for ch in "\u2581abcdefghijklmnopqrstuvwxyz:|0123456789.,!?":
        vocab.setdefault(ch, len(vocab))
    merges = [("t", "a"), ("ta", "s"), ("tas", "k"), ("\u2581", "t"), ("e", "x"), ("ex", "t"),
              ("q", "u"), ("qu", "e"), ("que", "r"), ("quer", "y")]
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    added = [{"id": vocab[t], "content": t, "special": True} for t in specials]
    for t in MEDIA:
        vocab[t] = len(vocab)
        added.append({"id": vocab[t], "content": t, "special": True})
    return {
        "version": "1.0",
        "added_tokens": added,
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<bos>", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}}]},
        "model": {"type": "BPE", "unk_token": "<unk>", "byte_fallback": True, "vocab": vocab,
                  "merges": [a + " " + b for a, b in merges]},
    }


def gemma3_tokenizer(path):
    with open(path, encoding="utf-8") as f:
        tok = json.load(f)
    next_id = max(max(tok["model"]["vocab"].values()), max(a["id"] for a in tok["added_tokens"])) + 1
    for t in MEDIA:
        tok["added_tokens"].append({"id": next_id, "content": t, "single_word": False, "lstrip": False,
                                    "rstrip": False, "normalized": False, "special": True})
        next_id += 1
    return tok


def token_ids(tok):
    ids = {a["content"]: a["id"] for a in tok["added_tokens"]}
    return {"bos": ids["<bos>"], "eos": ids["<eos>"], **{t: ids[t] for t in MEDIA}}


class Graph:
    def __init__(self):
        self.nodes, self.inits = [], []

    def const(self, name, array):
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def node(self, op, ins, out, **attrs):
        self.nodes.append(helper.make_node(op, ins, [out], **attrs))
        return out

    def model(self, name, inputs, outputs):
        graph = helper.make_graph(self.nodes, name, inputs, outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = IR_VERSION
        onnx.checker.check_model(model)
        return model


def tensor(name, dtype, shape):
    return helper.make_tensor_value_info(name, dtype, shape)


def weights(cfg):
    rng = np.random.default_rng(20240613)

    def normal(*shape, scale=0.5):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    h = cfg["hidden"]
    w = {
        "emb": normal(4096, h),
        "img_w": normal(FEATURE, h, scale=0.2),
        "aud_w": normal(FEATURE, h, scale=0.2),
        "out_w": normal(h, WIDTH, scale=0.5 if cfg["layers"] == 0 else 0.05),
        "out_b": normal(WIDTH, scale=0.1),
        "vis_w": normal(45, cfg["feature"]),
        "vis_b": normal(cfg["feature"], scale=0.1),
        "au_w": normal(128, cfg["feature"], scale=0.1),
        "au_b": normal(cfg["feature"], scale=0.1),
    }
    f = 4 * h
    for i in range(cfg["layers"]):
        for name, shape in [("q", (h, h)), ("k", (h, h)), ("v", (h, h)), ("o", (h, h)),
                            ("f1", (h, f)), ("f2", (f, h))]:
            w[f"l{i}_{name}"] = normal(*shape, scale=0.02)
            w[f"l{i}_{name}_b"] = normal(shape[1], scale=0.02)
        for ln in ("ln1", "ln2"):
            w[f"l{i}_{ln}_g"] = np.ones(h, np.float32)
            w[f"l{i}_{ln}_b"] = np.zeros(h, np.float32)
    return w


def place(g, h, x, features, proj_w, soft_id, tag):
    """x with the projected feature rows in place of the soft tokens."""
    is_soft = g.node("Equal", ["input_ids", g.const(tag + "_id", np.array(soft_id, np.int64))], tag + "_is")
    idx = g.node("CumSum", [g.node("Cast", [is_soft], tag + "_isi", to=TensorProto.INT64),
                            g.const(tag + "_axis", np.array(1, np.int64))], tag + "_idx")
    proj = g.node("MatMul", [features, proj_w], tag + "_proj")
    padded = g.node("Concat", [g.const(tag + "_zero", np.zeros((1, h), np.float32)), proj], tag + "_pad", axis=0)
    rows = g.node("Gather", [padded, idx], tag + "_rows")
    cond = g.node("Unsqueeze", [is_soft, "axis2"], tag + "_cond")
    return g.node("Where", [cond, rows, x], tag + "_x")


def build_backbone(cfg, w, ids):
    g = Graph()
    for k in ["emb", "img_w", "aud_w", "out_w", "out_b"] + [k for k in w if k.startswith("l")]:
        g.const(k, w[k])
    h = cfg["hidden"]
    g.const("axis1", np.array([1], np.int64))
    g.const("axis2", np.array([2], np.int64))
    table = g.node("Mod", ["input_ids", g.const("table", np.array(4096, np.int64))], "ids_mod")
    x = g.node("Gather", ["emb", table], "tok")
    x = place(g, h, x, "image_features", "img_w", ids["<|image|>"], "img")
    x = place(g, h, x, "audio_features", "aud_w", ids["<|audio|>"], "aud")
    # Video rows are always empty: their sum is 0, but the input takes part.
    x = g.node("Add", [x, g.node("ReduceSum", ["video_features"], "vid_sum", keepdims=0)], "x0")
    maskf = g.node("Cast", ["attention_mask"], "maskf", to=TensorProto.FLOAT)
    if cfg["layers"]:
        heads = 12
        dh = h // heads
        g.const("shape_heads", np.array([0, 0, heads, dh], np.int64))
        g.const("shape_merge", np.array([0, 0, h], np.int64))
        g.const("inv_sqrt_dh", np.array(1.0 / np.sqrt(dh), np.float32))
        g.const("one", np.array(1.0, np.float32))
        g.const("neg", np.array(-10000.0, np.float32))
        bias = g.node("Mul", [g.node("Sub", ["one", maskf], "unmasked"), "neg"], "bias0")
        bias = g.node("Unsqueeze", [bias, g.const("axes_12", np.array([1, 2], np.int64))], "bias")
        for i in range(cfg["layers"]):
            p = f"l{i}_"

            def proj(inp, name):
                return g.node("Add", [g.node("MatMul", [inp, p + name], p + name + "_mm"), p + name + "_b"],
                              p + name + "_out")

            def split(t, name, perm):
                return g.node("Transpose", [g.node("Reshape", [t, "shape_heads"], name + "_r")], name + "_t",
                              perm=perm)

            q = split(proj(x, "q"), p + "qh", [0, 2, 1, 3])
            k = split(proj(x, "k"), p + "kh", [0, 2, 3, 1])
            v = split(proj(x, "v"), p + "vh", [0, 2, 1, 3])
            s = g.node("Add", [g.node("Mul", [g.node("MatMul", [q, k], p + "qk"), "inv_sqrt_dh"], p + "sc"), "bias"],
                       p + "masked")
            ctx = g.node("MatMul", [g.node("Softmax", [s], p + "probs", axis=-1), v], p + "ctx")
            ctx = g.node("Reshape", [g.node("Transpose", [ctx], p + "ctx_t", perm=[0, 2, 1, 3]), "shape_merge"],
                         p + "ctx_m")
            x = g.node("LayerNormalization", [g.node("Add", [x, proj(ctx, "o")], p + "res1"), p + "ln1_g",
                                              p + "ln1_b"], p + "x1", axis=-1, epsilon=1e-6)
            f = g.node("Relu", [proj(x, "f1")], p + "relu")
            x = g.node("LayerNormalization", [g.node("Add", [x, proj(f, "f2")], p + "res2"), p + "ln2_g",
                                              p + "ln2_b"], p + "x2", axis=-1, epsilon=1e-6)
    m3 = g.node("Unsqueeze", [maskf, "axis2"], "mask3")
    summed = g.node("ReduceSum", [g.node("Mul", [x, m3], "masked_x"), "axis1"], "sum", keepdims=0)
    mean = g.node("Div", [summed, g.node("ReduceSum", [maskf, "axis1"], "count", keepdims=1)], "mean")
    g.node("Tanh", [g.node("Add", [g.node("MatMul", [mean, "out_w"], "out_mm"), "out_b"], "out_pre")],
           "sentence_embedding")
    return g.model("backbone",
                   [tensor("input_ids", TensorProto.INT64, [1, "L"]),
                    tensor("attention_mask", TensorProto.INT64, [1, "L"]),
                    tensor("image_features", TensorProto.FLOAT, ["Ti", FEATURE]),
                    tensor("video_features", TensorProto.FLOAT, ["Tv", FEATURE]),
                    tensor("audio_features", TensorProto.FLOAT, ["Ta", FEATURE])],
                   [tensor("sentence_embedding", TensorProto.FLOAT, ["N", WIDTH])])


def fixed_rows(g, out, rows, name):
    """Always `rows` rows: the mean row repeated."""
    mean = g.node("ReduceMean", [out], name + "_mean", axes=[0], keepdims=1)
    return g.node("Tile", [mean, g.const(name + "_reps", np.array([rows, 1], np.int64))], name)


def build_vision(cfg, w):
    g = Graph()
    g.const("vis_w", w["vis_w"])
    g.const("vis_b", w["vis_b"])
    g.const("zero1", np.array([0], np.int64))
    g.const("axis0", np.array([0], np.int64))
    pix = g.node("Reshape", ["pixel_values", g.const("pix_shape", np.array([PATCHES, 768], np.int64))], "pix")
    pos = g.node("Reshape", ["pixel_position_ids", g.const("pos_shape", np.array([PATCHES, 2], np.int64))], "pos")
    col = g.node("Gather", [pos, g.const("zero", np.array(0, np.int64))], "col", axis=1)
    valid = g.node("Cast", [g.node("GreaterOrEqual", [col, g.const("zero_i", np.array(0, np.int64))], "valid_b")],
                   "valid", to=TensorProto.INT64)
    n = g.node("Unsqueeze", [g.node("ReduceSum", [valid], "n0", keepdims=0), "axis0"], "n")
    rows = g.node("Slice", [pix, "zero1", n, "axis0"], "rows")
    means = g.node("ReduceMean", [g.node("Reshape", [rows, g.const("rgb", np.array([-1, 256, 3], np.int64))],
                                         "rows_rgb")], "means", axes=[1], keepdims=0)
    posf = g.node("Mul", [g.node("Cast", [g.node("Slice", [pos, "zero1", n, "axis0"], "pos_rows")], "posf0",
                                 to=TensorProto.FLOAT),
                          g.const("pos_scale", np.array(1.0 / 64, np.float32))], "posf")
    feat = g.node("Reshape", [g.node("Concat", [means, posf], "feat5", axis=1),
                              g.const("blocks", np.array([-1, 45], np.int64))], "feat")
    out_name = "image_features" if cfg["rows"] is None else "vis_out"
    out = g.node("Tanh", [g.node("Add", [g.node("MatMul", [feat, "vis_w"], "vis_mm"), "vis_b"], "vis_pre")],
                 out_name)
    if cfg["rows"] is not None:
        fixed_rows(g, out, cfg["rows"], "image_features")
    return g.model("vision",
                   [tensor("pixel_values", TensorProto.FLOAT, [1, PATCHES, 768]),
                    tensor("pixel_position_ids", TensorProto.INT64, [1, PATCHES, 2])],
                   [tensor("image_features", TensorProto.FLOAT, ["T", cfg["feature"]])])


def build_audio(cfg, w):
    g = Graph()
    g.const("au_w", w["au_w"])
    g.const("au_b", w["au_b"])
    g.const("zero1", np.array([0], np.int64))
    g.const("big", np.array([1 << 40], np.int64))
    g.const("axis0", np.array([0], np.int64))
    g.const("step4", np.array([4], np.int64))
    frames = g.node("Reshape", ["input_features", g.const("f_shape", np.array([-1, 128], np.int64))], "frames")
    mask = g.node("Reshape", ["input_features_mask", g.const("m_shape", np.array([-1], np.int64))], "mask")
    sub_mask = g.node("Slice", [mask, "zero1", "big", "axis0", "step4"], "sub_mask")
    s = g.node("Unsqueeze", [g.node("ReduceSum", [g.node("Cast", [sub_mask], "sub_i", to=TensorProto.INT64)], "s0",
                                    keepdims=0), "axis0"], "s")
    sub = g.node("Slice", [frames, "zero1", "big", "axis0", "step4"], "sub")
    rows = g.node("Slice", [sub, "zero1", s, "axis0"], "rows")
    out_name = "audio_features" if cfg["rows"] is None else "au_out"
    out = g.node("Tanh", [g.node("Add", [g.node("MatMul", [rows, "au_w"], "au_mm"), "au_b"], "au_pre")], out_name)
    if cfg["rows"] is not None:
        fixed_rows(g, out, cfg["rows"], "audio_features")
    return g.model("audio",
                   [tensor("input_features", TensorProto.FLOAT, [1, "F", 128]),
                    tensor("input_features_mask", TensorProto.BOOL, [1, "F"])],
                   [tensor("audio_features", TensorProto.FLOAT, ["T", cfg["feature"]])])


def save_external(model, path):
    # Small constants (axes, shapes) stay in the graph, where shape inference
    # needs them.
    onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True,
                    location=os.path.basename(path) + "_data", size_threshold=1024)


def write(out_dir, variant, gemma3_path):
    cfg = VARIANTS[variant]
    tok = tiny_tokenizer() if cfg["tokenizer"] == "tiny" else gemma3_tokenizer(gemma3_path)
    ids = token_ids(tok)
    w = weights(cfg)
    model_dir = os.path.join(out_dir, variant)
    os.makedirs(model_dir)
    save_external(build_backbone(cfg, w, ids), os.path.join(model_dir, "model.onnx"))
    save_external(build_vision(cfg, w), os.path.join(model_dir, "vision_encoder_q4.onnx"))
    save_external(build_audio(cfg, w), os.path.join(model_dir, "audio_encoder_q4.onnx"))
    with open(os.path.join(model_dir, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False)
    shutil.copy(os.path.join(model_dir, "model.onnx"), os.path.join(out_dir, "model.onnx"))
    shutil.copy(os.path.join(model_dir, "model.onnx_data"), os.path.join(out_dir, "model.onnx_data"))
    with open(os.path.join(out_dir, "fixture.json"), "w") as f:
        json.dump({"variant": variant, "ids": ids}, f)
    if variant != "bench":
        np.savez(os.path.join(out_dir, "weights.npz"), **w)


def backbone(cfg, w, ids, soft, image=None, audio=None):
    x = w["emb"][ids % 4096]
    for feats, proj, soft_id in ((image, w["img_w"], soft["<|image|>"]), (audio, w["aud_w"], soft["<|audio|>"])):
        if feats is None:
            continue
        rows = feats @ proj
        positions = np.nonzero(ids == soft_id)[0]
        assert len(positions) == len(rows), (len(positions), len(rows))
        x[positions] = rows
    mean = x.mean(0)
    return np.tanh(mean @ w["out_w"] + w["out_b"])


def vision(w, pixels, positions):
    n = int((positions[:, 0] >= 0).sum())
    means = pixels[:n].reshape(n, 256, 3).mean(1)
    feat = np.concatenate([means, positions[:n].astype(np.float64) / 64], axis=1).reshape(-1, 45)
    return np.tanh(feat @ w["vis_w"] + w["vis_b"])


def audio(w, frames, mask):
    sub_mask = mask[0::4]
    s = int(sub_mask.sum())
    rows = frames[0::4][:s]
    return np.tanh(rows @ w["au_w"] + w["au_b"])


def print_forward(out_dir, kind, files, dim):
    with open(os.path.join(out_dir, "fixture.json")) as f:
        fixture = json.load(f)
    cfg = VARIANTS[fixture["variant"]]
    soft = fixture["ids"]
    w = {k: v.astype(np.float64) for k, v in np.load(os.path.join(out_dir, "weights.npz")).items()}
    if kind == "text":
        with open(files[0]) as f:
            ids = np.array(list(map(int, f.read().split())), np.int64)
        out = backbone(cfg, w, ids, soft)
    else:
        if kind == "image":
            feats = vision(w, np.fromfile(files[0], "<f4").astype(np.float64).reshape(PATCHES, 768),
                           np.fromfile(files[1], "<i8").reshape(PATCHES, 2))
            run = [soft["<|image>"]] + [soft["<|image|>"]] * len(feats) + [soft["<image|>"]]
        else:
            frames = np.fromfile(files[0], "<f4").astype(np.float64).reshape(-1, 128)
            feats = audio(w, frames, np.fromfile(files[1], np.uint8).astype(bool))
            run = [soft["<|audio>"]] + [soft["<|audio|>"]] * len(feats) + [soft["<audio|>"]]
        ids = np.array([soft["bos"]] + run + [soft["eos"]], np.int64)
        out = backbone(cfg, w, ids, soft, **{kind: feats})
    v = out[:dim]
    v = v / np.sqrt((v * v).sum())
    print(" ".join(repr(float(np.float32(x))) for x in v))


if __name__ == "__main__":
    if sys.argv[1] == "forward":
        print_forward(sys.argv[2], sys.argv[3], sys.argv[4:-1], int(sys.argv[-1]))
    else:
        write(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)
