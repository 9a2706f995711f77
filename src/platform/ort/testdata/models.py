"""Tiny ONNX models for the ONNX Runtime layer's tests.

usage: models.py OUT_DIR KIND

Writes OUT_DIR/model.onnx and, for kinds with a worked example, OUT_DIR/arrays.txt:
one array per line, "name<TAB>dtype<TAB>d0,d1,...<TAB>values", values separated by
spaces (floats in Python's round-trip form, strings as hex of their UTF-8 bytes).
Inputs are drawn from a seeded generator; expected outputs are computed with numpy.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

OPSET = 17
IR_VERSION = 8  # what ONNX Runtime reads for opset 17


def save(out_dir, graph, **model_fields):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], **model_fields)
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, f"{out_dir}/model.onnx")


def write_arrays(out_dir, arrays):
    with open(f"{out_dir}/arrays.txt", "w") as f:
        for name, a in arrays.items():
            a = np.asarray(a)
            dims = ",".join(str(d) for d in a.shape)
            if a.dtype.kind in "OUS":
                values = " ".join(str(s).encode("utf-8").hex() for s in a.reshape(-1))
                dtype = "string"
            elif a.dtype == np.bool_:
                values = " ".join("1" if v else "0" for v in a.reshape(-1))
                dtype = "bool"
            elif a.dtype.kind == "f":
                values = " ".join(repr(float(v)) for v in a.reshape(-1))
                dtype = str(a.dtype)
            else:
                values = " ".join(str(int(v)) for v in a.reshape(-1))
                dtype = str(a.dtype)
            f.write(f"{name}\t{dtype}\t{dims}\t{values}\n")


def add_matmul(out_dir):
    """Y = (A + B) @ W with W a constant; A and B are [N, 3], W is [3, 4]."""
    rng = np.random.default_rng(15)
    w = rng.standard_normal((3, 4)).astype(np.float32)
    nodes = [
        helper.make_node("Add", ["a", "b"], ["sum"]),
        helper.make_node("MatMul", ["sum", "w"], ["y"]),
    ]
    graph = helper.make_graph(
        nodes, "add_matmul",
        [helper.make_tensor_value_info("a", TensorProto.FLOAT, ["N", 3]),
         helper.make_tensor_value_info("b", TensorProto.FLOAT, ["N", 3])],
        [helper.make_tensor_value_info("sum", TensorProto.FLOAT, ["N", 3]),
         helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 4])],
        [helper.make_tensor("w", TensorProto.FLOAT, w.shape, w.reshape(-1))])
    save(out_dir, graph)
    # 16 rows, so that concurrent tests can each take a slice of their own.
    a = rng.standard_normal((16, 3)).astype(np.float32)
    b = rng.standard_normal((16, 3)).astype(np.float32)
    s = a + b
    write_arrays(out_dir, {"a": a, "b": b, "sum": s, "y": s @ w})


def mixed(out_dir):
    """Inputs of int64, int32, bool and string; outputs of the same kinds."""
    nodes = [
        helper.make_node("Cast", ["lang"], ["lang64"], to=TensorProto.INT64),
        helper.make_node("Mul", ["ids", "three"], ["ids3"]),
        helper.make_node("Add", ["ids3", "lang64"], ["scaled"]),
        helper.make_node("Cast", ["mask"], ["mask64"], to=TensorProto.INT64),
        helper.make_node("Mul", ["ids", "mask64"], ["kept"]),
        helper.make_node("Greater", ["ids", "two"], ["big"]),
        helper.make_node("Add", ["lang", "one32"], ["next_lang"]),
        helper.make_node("Concat", ["words", "tail"], ["words_out"], axis=0),
    ]
    graph = helper.make_graph(
        nodes, "mixed",
        [helper.make_tensor_value_info("ids", TensorProto.INT64, [1, "T"]),
         helper.make_tensor_value_info("lang", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("mask", TensorProto.BOOL, [1, "T"]),
         helper.make_tensor_value_info("words", TensorProto.STRING, ["W"])],
        [helper.make_tensor_value_info("scaled", TensorProto.INT64, [1, "T"]),
         helper.make_tensor_value_info("kept", TensorProto.INT64, [1, "T"]),
         helper.make_tensor_value_info("big", TensorProto.BOOL, [1, "T"]),
         helper.make_tensor_value_info("next_lang", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("words_out", TensorProto.STRING, [None])],
        [helper.make_tensor("three", TensorProto.INT64, [], [3]),
         helper.make_tensor("two", TensorProto.INT64, [], [2]),
         helper.make_tensor("one32", TensorProto.INT32, [], [1]),
         helper.make_tensor("tail", TensorProto.STRING, [1], ["尾巴".encode("utf-8")])])
    save(out_dir, graph)
    ids = np.array([[5, -1, 2, 3_000_000_000_123]], dtype=np.int64)
    lang = np.array([7], dtype=np.int32)
    mask = np.array([[True, False, True, True]])
    words = np.array(["tavik", "视频", ""], dtype=object)
    write_arrays(out_dir, {
        "ids": ids, "lang": lang, "mask": mask, "words": words,
        "scaled": ids * 3 + lang.astype(np.int64),
        "kept": ids * mask.astype(np.int64),
        "big": ids > 2,
        "next_lang": lang + np.int32(1),
        "words_out": np.concatenate([words, np.array(["尾巴"], dtype=object)]),
    })


def metadata(out_dir):
    """Identity on a float [1] with every kind of model metadata set."""
    graph = helper.make_graph(
        [helper.make_node("Identity", ["x"], ["y"])], "meta_graph",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="tavik-tests", domain="org.tavik",
                              model_version=7, doc_string="模型说明 with text")
    model.ir_version = IR_VERSION
    helper.set_model_props(model, {"vocab_size": "25055", "lfr_window_size": "7",
                                   "语言": "中文", "empty": ""})
    onnx.checker.check_model(model)
    onnx.save(model, f"{out_dir}/model.onnx")


def fold(out_dir):
    """y = x + (c1 + c2): the inner Add has constant inputs only."""
    graph = helper.make_graph(
        [helper.make_node("Add", ["c1", "c2"], ["c"]), helper.make_node("Add", ["x", "c"], ["y"])],
        "fold",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])],
        [helper.make_tensor("c1", TensorProto.FLOAT, [2], [1.0, 2.0]),
         helper.make_tensor("c2", TensorProto.FLOAT, [2], [10.0, 20.0])])
    save(out_dir, graph)


def slow_loop(out_dir, size=256):
    """y = x @ w^n by a Loop of n MatMul steps, n an int64 scalar input: a run
    takes as long as the caller likes, the graph stays one node (quick to load),
    and the runtime checks its terminate flag inside the loop."""
    rng = np.random.default_rng(1)
    # Orthogonal, so the values stay finite however long the loop: ||x @ w^n|| = ||x||.
    q, _ = np.linalg.qr(rng.standard_normal((size, size)))
    w = q.astype(np.float32)
    body = helper.make_graph(
        [helper.make_node("MatMul", ["h_in", "w"], ["h_out"]),
         helper.make_node("Identity", ["cond_in"], ["cond_out"])],
        "step",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
         helper.make_tensor_value_info("h_in", TensorProto.FLOAT, [size, size])],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info("h_out", TensorProto.FLOAT, [size, size])])
    graph = helper.make_graph(
        [helper.make_node("Loop", ["n", "", "x"], ["y"], body=body)], "slow_loop",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [size, size]),
         helper.make_tensor_value_info("n", TensorProto.INT64, [])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [size, size])],
        [helper.make_tensor("w", TensorProto.FLOAT, w.shape, w.reshape(-1))])
    save(out_dir, graph)


KINDS = {"add_matmul": add_matmul, "mixed": mixed, "metadata": metadata, "fold": fold,
         "slow_loop": slow_loop}

if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[2] not in KINDS:
        sys.exit(f"usage: models.py OUT_DIR {{{','.join(KINDS)}}}")
    KINDS[sys.argv[2]](sys.argv[1])
