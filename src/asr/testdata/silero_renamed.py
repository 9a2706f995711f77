#!/usr/bin/python3
"""A copy of a stock silero VAD v4 model ("input", "sr", "h", "c" ->
"output", "hn", "cn") with the other tensor layout: inputs "x", "h", "c",
outputs "prob", "new_h", "new_c" and no sample-rate input (16000 is built in).
The original graph is kept whole; only Identity nodes at its edges are added.

usage: silero_renamed.py OUT_DIR STOCK_MODEL.onnx
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper


def main():
    out_dir, stock = sys.argv[1], sys.argv[2]
    model = onnx.load(stock)
    g = model.graph
    by_name = {i.name: i for i in g.input}
    assert set(by_name) == {"input", "sr", "h", "c"}, sorted(by_name)
    assert {o.name for o in g.output} == {"output", "hn", "cn"}

    x = onnx.ValueInfoProto()
    x.CopyFrom(by_name["input"])
    x.name = "x"
    del g.input[:]
    g.input.extend([x, by_name["h"], by_name["c"]])
    g.initializer.append(numpy_helper.from_array(np.array(16000, dtype=np.int64), name="sr"))
    g.node.insert(0, helper.make_node("Identity", ["x"], ["input"]))

    renamed = []
    for old, new in (("output", "prob"), ("hn", "new_h"), ("cn", "new_c")):
        info = next(o for o in g.output if o.name == old)
        copy = onnx.ValueInfoProto()
        copy.CopyFrom(info)
        copy.name = new
        renamed.append(copy)
        g.node.append(helper.make_node("Identity", [old], [new]))
    del g.output[:]
    g.output.extend(renamed)
    onnx.save(model, f"{out_dir}/model.onnx")


if __name__ == "__main__":
    main()
