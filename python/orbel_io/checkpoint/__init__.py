"""A storage writer and reader for torch.distributed.checkpoint that put a
whole job's checkpoint into one data file shared by all ranks:

    import torch.distributed.checkpoint as dcp
    from orbel_io.checkpoint import SharedFileReader, SharedFileWriter

    dcp.save(state_dict, storage_writer=SharedFileWriter("/ckpt/step_100"))
    dcp.load(state_dict, storage_reader=SharedFileReader("/ckpt/step_100"))

The directory then holds orbel.metadata (the commit record, written last
and atomically), one orbel-<save id>.data, and orbel.lock, which commits
into the directory take turns on. A checkpoint saved on N
ranks loads on any number of ranks; every item is checked against an
xxh3_64 checksum on load. Loading runs no code the checkpoint carries
unless the caller trusts it (SharedFileReader(path, trust_pickles=True)):
see SharedFileReader. SafetensorsWriter writes the same checkpoint with its
tensors in the consolidated safetensors files save_pretrained writes, which
safetensors, transformers and torch's HuggingFaceStorageReader load too. Importing this module imports torch.
"""
from ._format import FORMAT_VERSION, CheckpointError
from ._reader import SharedFileReader
from ._safetensors_writer import SafetensorsWriter
from ._writer import SharedFileWriter

__all__ = ["CheckpointError", "FORMAT_VERSION", "SafetensorsWriter", "SharedFileReader",
           "SharedFileWriter"]
