#!/usr/bin/python3
"""A tiny model with the SenseVoice interface and metadata, for the in-process
recogniser's tests (no real SenseVoice model is available to them).

usage: sensevoice_model.py OUT_DIR [KEY=VALUE | KEY= | --rename=OLD:NEW | --int64=NAME ...]

Inputs "x" float [1, T, 560], "x_length" int32 [1], "language" int32 [1] and
"text_norm" int32 [1]; output "logits" float [1, T + 3, 32]. The first three
output frames spell, through tokens.txt, what the model was fed, so that a
test can read it back from the decoded text:
  frame 0: "lang<language>"        (token 4 + language)
  frame 1: "itn" for text_norm 14, "noitn" for 15  (token 4 + text_norm)
  frame 2: "len" when x_length equals T, else "badlen"
The other frames are x @ W for a fixed random W, restricted to the blank, the
special tokens and the words "w22" ... "w31": speech gives nonsense words.

Metadata properties are those the recogniser reads, with SenseVoice's own
language and normalisation ids; KEY=VALUE replaces one and KEY= removes it.
--rename=OLD:NEW gives an input or the output another name and --int64=NAME
declares an int32 input as int64 (the graph casts it either way): models of
the wrong interface, still valid and loadable.
Also writes OUT_DIR/tokens.txt with the 32 tokens.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

VOCAB = 32
LFR_M, LFR_N = 7, 6
DIM = LFR_M * 80


def tokens():
    toks = ["<unk>", "<s>", "</s>", "<|nospeech|>"]
    toks += [f"\u2581lang{i}" for i in range(14)]
    toks += ["\u2581itn", "\u2581noitn", "\u2581len", "\u2581badlen"]
    toks += [f"\u2581w{i}" for i in range(len(toks), VOCAB)]
    assert len(toks) == VOCAB
    return toks


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name=name)


def reshape_interface(graph, renames, int64_inputs):
    for old, new in renames.items():
        for node in graph.node:
            node.input[:] = [new if n == old else n for n in node.input]
            node.output[:] = [new if n == old else n for n in node.output]
        for value in list(graph.input) + list(graph.output):
            if value.name == old:
                value.name = new
    for value in graph.input:
        if value.name in int64_inputs:
            value.type.tensor_type.elem_type = TensorProto.INT64


def main():
    out_dir = sys.argv[1]
    args = sys.argv[2:]
    renames = dict(a[len("--rename="):].split(":", 1) for a in args if a.startswith("--rename="))
    int64_inputs = {a[len("--int64="):] for a in args if a.startswith("--int64=")}
    metadata = [a for a in args if not a.startswith("--")]
    rng = np.random.default_rng(110)
    w = (rng.standard_normal((DIM, VOCAB)) * 0.1).astype(np.float32)
    bias = np.zeros(VOCAB, dtype=np.float32)
    bias[4:22] = -1000.0  # body frames never spell the prefix words

    nodes = [
        helper.make_node("Squeeze", ["x", "axis0"], ["x2"]),
        helper.make_node("MatMul", ["x2", "w"], ["xw"]),
        helper.make_node("Add", ["xw", "bias"], ["body"]),
        helper.make_node("Shape", ["x"], ["t"], start=1, end=2),
        helper.make_node("Cast", ["x_length"], ["xl"], to=TensorProto.INT64),
        helper.make_node("Equal", ["xl", "t"], ["len_ok"]),
        helper.make_node("Where", ["len_ok", "len_tok", "badlen_tok"], ["len_id"]),
        helper.make_node("Cast", ["language"], ["lang64"], to=TensorProto.INT64),
        helper.make_node("Add", ["lang64", "four"], ["lang_id"]),
        helper.make_node("Cast", ["text_norm"], ["norm64"], to=TensorProto.INT64),
        helper.make_node("Add", ["norm64", "four"], ["norm_id"]),
        helper.make_node("Concat", ["lang_id", "norm_id", "len_id"], ["ids"], axis=0),
        helper.make_node("OneHot", ["ids", "depth", "onehot_values"], ["prefix"], axis=-1),
        helper.make_node("Concat", ["prefix", "body"], ["frames"], axis=0),
        helper.make_node("Unsqueeze", ["frames", "axis0"], ["logits"]),
    ]
    inits = [
        const("axis0", np.array([0], dtype=np.int64)),
        numpy_helper.from_array(w, name="w"),
        numpy_helper.from_array(bias, name="bias"),
        const("len_tok", np.array([20], dtype=np.int64)),
        const("badlen_tok", np.array([21], dtype=np.int64)),
        const("four", np.array([4], dtype=np.int64)),
        const("depth", np.array(VOCAB, dtype=np.int64)),
        const("onehot_values", np.array([0.0, 10.0], dtype=np.float32)),
    ]
    graph = helper.make_graph(
        nodes, "sensevoice_shaped",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T", DIM]),
         helper.make_tensor_value_info("x_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("language", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("text_norm", TensorProto.INT32, [1])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "T3", VOCAB])],
        inits)
    reshape_interface(graph, renames, int64_inputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8

    props = {
        "model_type": "sense_voice_ctc",
        "vocab_size": str(VOCAB),
        "lfr_window_size": str(LFR_M),
        "lfr_window_shift": str(LFR_N),
        "normalize_samples": "0",
        "neg_mean": ",".join(["-8.0"] * DIM),
        "inv_stddev": ",".join(["0.25"] * DIM),
        "lang_auto": "0", "lang_zh": "3", "lang_en": "4", "lang_yue": "7",
        "lang_ja": "11", "lang_ko": "12", "lang_nospeech": "13",
        "with_itn": "14", "without_itn": "15",
    }
    for arg in metadata:
        key, value = arg.split("=", 1)
        if value:
            props[key] = value
        else:
            props.pop(key, None)
    for key, value in props.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value

    onnx.checker.check_model(model)
    onnx.save(model, f"{out_dir}/model.onnx")
    with open(f"{out_dir}/tokens.txt", "w", encoding="utf-8") as f:
        for i, t in enumerate(tokens()):
            f.write(f"{t} {i}\n")


if __name__ == "__main__":
    main()
