import os
import sys

# The rank helpers live beside the tests.
sys.path.insert(0, os.path.dirname(__file__))
# One compute thread per rank process, as torchrun sets it.
os.environ.setdefault("OMP_NUM_THREADS", "1")
