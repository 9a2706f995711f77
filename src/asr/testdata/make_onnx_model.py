#!/usr/bin/python3
"""Writes a small real ONNX model with metadata properties, for the metadata
scanner's tests: a graph with a 1 MiB initializer (so the properties, which
the encoder writes after the graph, lie beyond the first read buffer).

usage: make_onnx_model.py OUT.onnx KEY=VALUE...
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main():
    out = sys.argv[1]
    weights = numpy_helper.from_array(
        np.arange(262144, dtype=np.float32).reshape(512, 512), name="w")
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "w"], ["y"])],
        "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 512])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 512])],
        initializer=[weights],
    )
    model = helper.make_model(graph, producer_name="tavik-test")
    for arg in sys.argv[2:]:
        key, value = arg.split("=", 1)
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.checker.check_model(model)
    onnx.save(model, out)


if __name__ == "__main__":
    main()
