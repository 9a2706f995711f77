"""usage: count_nodes.py MODEL — prints the number of nodes of the model's graph."""
import sys

import onnx

print(len(onnx.load(sys.argv[1]).graph.node))
