"""What loading a checkpoint trusts: SharedFileReader runs no code a
checkpoint carries (in its commit record, or in a byte item) unless told
to trust it with trust_pickles=True, and every crafted value of the record
is a CheckpointError naming the item, before a buffer of that length is
made. Each crafted checkpoint here starts as a real save and is changed the
way an attacker would: the record rewritten with its checksum recomputed."""
import io
import os
import pickle
import resource
import shlex
import shutil
import struct
import warnings

import pytest
import torch
import torch.distributed as dist
import torch.distributed.checkpoint as dcp
from torch.distributed.checkpoint.metadata import Metadata
from torch.distributed.checkpoint.state_dict import get_state_dict, set_state_dict
from torch.distributed.fsdp import fully_shard
from torch.distributed.tensor import Shard, distribute_tensor, init_device_mesh

from orbel_io.checkpoint import CheckpointError, SharedFileReader, SharedFileWriter, _format

from ranks import run_ranks, tcp_store

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")  # DCP on one process


class Runs:
    """Unpickled, runs a shell command that leaves `marker` behind, and
    becomes `value`: the stealthy kind, which loads as if nothing ran."""

    def __init__(self, marker, value=0):
        self.marker, self.value = str(marker), value

    def __reduce__(self):
        plant = f"__import__('os').system({'touch ' + shlex.quote(self.marker)!r})"
        return eval, (f"{plant} * 0 or {self.value!r}",)


class Plants:
    """Unpickled, plants `marker` with os.system itself."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return os.system, ("touch " + shlex.quote(self.marker),)


def state(seed=3):
    g = torch.Generator().manual_seed(seed)
    return {"model": {"w": torch.randn(6, 4, generator=g), "b": torch.randn(4, generator=g),
                      "big": torch.randn(300, 1024, generator=g)},  # over 1 MiB: read alone
            "extra": {"step": 7, "name": "run-1", "nested": {"a": [1, 2.5, "x"], "b": None}}}


def placeholder(value):
    """A value to load `value` into: the same keys where DCP's planner
    flattens (dicts, and lists holding tensors or dicts), zeros for
    tensors, None for what it saves as one byte item."""
    if isinstance(value, dict):
        return {k: placeholder(v) for k, v in value.items()}
    if isinstance(value, torch.Tensor):
        return torch.zeros_like(value)
    if isinstance(value, list) and any(isinstance(v, (dict, torch.Tensor)) for v in value):
        return [placeholder(v) for v in value]
    return None


def blank():
    return placeholder(state())


def same(a, b):
    if isinstance(a, torch.Tensor):
        return isinstance(b, torch.Tensor) and a.dtype == b.dtype and torch.equal(a, b)
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    return a == b


def save(path, sd):
    dcp.save(sd, storage_writer=SharedFileWriter(str(path)), no_dist=True)
    return str(path)


def load(path, sd=None, **reader):
    sd = blank() if sd is None else sd
    dcp.load(sd, storage_reader=SharedFileReader(str(path), **reader), no_dist=True)
    return sd


def refused(path, sd=None, **reader):
    """The message of the CheckpointError that a load raises (DCP wraps
    it in its CheckpointException, whose text carries it)."""
    with pytest.raises(BaseException) as caught:
        load(path, sd, **reader)
    return str(caught.value)


def record_of(path):
    """The record's Metadata as the writer committed it: storage_data as
    the list of plain tuples (unpickled with trust: the test's own save)."""
    md = _format.read_record(path, trust_pickles=True)
    md.storage_data = [(k.fqn, k.offset, *e) for k, e in md.storage_data.items()]
    return md


def recommit(path, md):
    """Writes `md` as the record, checksum and all, as an attacker can."""
    _format.commit_record(path, md, "crafted")


def write_record(path, payload):
    """A record around a raw pickle, with a correct header and checksum."""
    header = _format.RECORD_HEADER.pack(_format.RECORD_MAGIC, _format.FORMAT_VERSION, 0,
                                        len(payload), _format.checksum(payload))
    with open(os.path.join(path, _format.RECORD_NAME), "wb") as f:
        f.write(header + payload)


def data_path(path):
    [name] = [n for n in os.listdir(path) if _format.is_data_file_name(n)]
    return os.path.join(path, name)


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    return save(tmp_path_factory.mktemp("trust") / "ckpt", state())


@pytest.fixture
def copy(saved, tmp_path):
    path = str(tmp_path / "ckpt")
    shutil.copytree(saved, path)
    return path


def test_the_checkpoint_loads_by_default(copy):
    assert same(load(copy), state())


# -- a record that runs code ---------------------------------------------------

def test_a_record_that_runs_code_is_refused_without_running_it(copy, tmp_path):
    marker = tmp_path / "ran"
    md = record_of(copy)
    md.planner_data = {"model.w": Plants(marker)}
    recommit(copy, md)

    message = refused(copy)
    assert "refers to posix.system, which a checkpoint record never holds" in message
    assert "trust_pickles=True" in message
    assert not marker.exists()

    # The option does what it says: trusted, the record's code runs.
    load(copy, trust_pickles=True)
    assert marker.exists()


def test_a_stealthy_record_runs_code_and_loads_correct_tensors_only_when_trusted(
        copy, tmp_path):
    marker = tmp_path / "ran"
    md = record_of(copy)
    md.version = Runs(marker, md.version)  # becomes the version it replaced
    recommit(copy, md)

    assert "refers to builtins.eval, which a checkpoint record never holds" in refused(copy)
    assert not marker.exists()

    assert same(load(copy, trust_pickles=True), state())
    assert marker.exists()


def test_the_record_is_refused_before_any_item_is_read(copy, tmp_path, monkeypatch):
    md = record_of(copy)
    md.planner_data = {"x": Plants(tmp_path / "ran")}
    recommit(copy, md)
    reads = []
    monkeypatch.setattr(os, "preadv", lambda *a: reads.append(a) or 0)
    monkeypatch.setattr(os, "pread", lambda *a: reads.append(a) or b"")
    refused(copy)
    assert reads == []


def raw(*ops):
    return b"\x80\x04" + b"".join(ops) + b"."


def text(s):
    b = s.encode()
    return b"\x8c" + bytes([len(b)]) + b  # SHORT_BINUNICODE


DCP_MD = "torch.distributed.checkpoint.metadata"


@pytest.mark.parametrize("payload, message", [
    # Globals a record never holds, however they are named.
    (raw(text("builtins"), text("getattr"), b"\x93"), "refers to builtins.getattr,"),
    (raw(text("builtins"), text("eval"), b"\x93"), "refers to builtins.eval,"),
    (raw(text("copyreg"), text("_reconstructor"), b"\x93"), "refers to copyreg._reconstructor,"),
    (raw(text("torch"), text("load"), b"\x93"), "refers to torch.load,"),
    (raw(text("torch.serialization"), text("load"), b"\x93"),
     "refers to torch.serialization.load,"),
    (raw(text(DCP_MD), text("Metadata.__init__"), b"\x93"),
     f"refers to {DCP_MD}.Metadata.__init__,"),
    (raw(text(DCP_MD), text("torch"), b"\x93"), f"refers to {DCP_MD}.torch,"),
    (raw(text("torch"), text("Size.__new__"), b"\x93"), "refers to torch.Size.__new__,"),
    # Allowed classes abused: BUILD with a slot state would set a class's
    # attributes; the classes themselves are never handed out.
    (raw(text(DCP_MD), text("Metadata"), b"\x93",
         b"N}", text("__eq__"), text(DCP_MD), text("Metadata"), b"\x93", b"s\x86b"),
     "sets the attribute '__eq__' of the class Metadata, which a checkpoint record never"),
    # REDUCE with arguments: a blank Metadata, no __init__ of the record's choosing.
    (raw(text(DCP_MD), text("Metadata"), b"\x93", b"(}t", b"R"),
     "its storage_data is a NoneType"),
    # The enum's functional API (a new Enum class) is out of reach.
    (raw(text(DCP_MD), text("_MEM_FORMAT_ENCODING"), b"\x93",
         text("X"), b"]\x86", b"R"), "does not unpickle"),
    (raw(text("torch.serialization"), text("_get_layout"), b"\x93",
         text("os.system"), b"\x85R"), "does not unpickle (KeyError"),
    (raw(b"K\x01"), "holds a int, not DCP's Metadata"),
    (b"\x80\x05\x8e" + struct.pack("<Q", 1 << 62), "does not unpickle"),  # MemoryError
    (raw(text("x"), b"Q"), "does not unpickle"),  # a persistent id
])
def test_crafted_pickles_in_the_record(copy, payload, message):
    before = dict(vars(Metadata))
    write_record(copy, payload)
    with pytest.raises(CheckpointError) as caught:
        _format.read_record(copy)
    assert message in str(caught.value)
    assert dict(vars(Metadata)) == before


def test_the_unpickler_knows_every_global_of_real_records(copy):
    found = set()

    class Listing(pickle.Unpickler):
        def find_class(self, module, name):
            found.add((module, name))
            return super().find_class(module, name)

    with open(os.path.join(copy, _format.RECORD_NAME), "rb") as f:
        Listing(io.BytesIO(f.read()[_format.RECORD_HEADER.size:])).load()
    assert found and found <= set(_format.RECORD_GLOBALS)


# -- byte items ------------------------------------------------------------------

def test_a_byte_item_that_runs_code_is_refused_naming_it(tmp_path):
    marker = tmp_path / "ran"
    path = save(tmp_path / "ckpt", {**state(), "extra": {"step": 1, "hook": Plants(marker)}})
    sd = placeholder({**state(), "extra": {"step": 1, "hook": None}})

    message = refused(path, sd)
    assert "the object 'extra.hook'" in message
    assert "needs arbitrary pickle to load: it refers to posix.system" in message
    assert "trust_pickles=True" in message
    assert not marker.exists()
    assert sd["extra"]["hook"] is None

    load(path, sd, trust_pickles=True)
    assert marker.exists()
    assert sd["extra"]["step"] == 1


def test_a_large_byte_item_that_runs_code_is_refused(tmp_path):
    """Over SMALL_ITEM, read alone; the padding keeps it large."""
    marker = tmp_path / "ran"
    hook = [Plants(marker), b"\0" * (2 << 20)]
    path = save(tmp_path / "ckpt", {**state(), "extra": {"hook": hook}})
    sd = placeholder({**state(), "extra": {"hook": None}})
    assert "'extra.hook'" in refused(path, sd)
    assert not marker.exists()
    load(path, sd, trust_pickles=True)
    assert marker.exists()


class Config:  # a class of the caller's own, that torch.load does not know
    def __init__(self, lr):
        self.lr = lr

    def __eq__(self, other):
        return isinstance(other, Config) and other.lr == self.lr


def test_a_byte_item_of_a_class_allowed_with_add_safe_globals_loads(tmp_path):
    path = save(tmp_path / "ckpt", {**state(), "extra": {"config": Config(0.5)}})
    sd = placeholder({**state(), "extra": {"config": None}})
    assert f"it refers to {__name__}.Config" in refused(path, sd)
    with torch.serialization.safe_globals([Config]):
        load(path, sd)
    assert sd["extra"]["config"] == Config(0.5)


def test_non_tensor_state_loads_by_default(tmp_path):
    """Optimizer state with its param_groups, an int step, a string, nested
    dicts and lists, a tensor inside a list: what torch.load's weights-only
    rules allow, so no trust is needed."""
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(4, 8), torch.nn.ReLU(), torch.nn.Linear(8, 2))
    opt = torch.optim.AdamW(model.parameters(), lr=1e-3, betas=(0.8, 0.9))
    model(torch.randn(3, 4)).sum().backward()
    opt.step()
    msd, osd = get_state_dict(model, opt)
    extra = {"step": 12, "name": "run-7", "nested": {"a": [1, {"b": (2, 3.5)}], "c": None},
             "tensors": [torch.arange(3), {"t": torch.ones(2, dtype=torch.bfloat16)}],
             "pair": (torch.arange(4.0), "x"),  # a tuple is one byte item, tensor and all
             "flags": {"x": True}, "raw": b"\x00\x01", "ints": [3, 1, 2]}
    path = save(tmp_path / "ckpt", {"model": msd, "optim": osd, "extra": extra})

    torch.manual_seed(1)
    model2 = torch.nn.Sequential(torch.nn.Linear(4, 8), torch.nn.ReLU(), torch.nn.Linear(8, 2))
    opt2 = torch.optim.AdamW(model2.parameters(), lr=0.5)
    model2(torch.randn(3, 4)).sum().backward()
    opt2.step()
    msd2, osd2 = get_state_dict(model2, opt2)
    sd = {"model": msd2, "optim": osd2, "extra": placeholder(extra)}
    load(path, sd)
    set_state_dict(model2, opt2, model_state_dict=sd["model"], optim_state_dict=sd["optim"])
    assert same(get_state_dict(model2, opt2), (msd, osd))
    assert opt2.param_groups[0]["lr"] == 1e-3 and opt2.param_groups[0]["betas"] == (0.8, 0.9)
    assert same(sd["extra"], extra)


def fsdp_body(rank, world_size, port, path, action):
    warnings.simplefilter("ignore")
    store = tcp_store(rank, world_size, port)
    dist.init_process_group("gloo", store=store, rank=rank, world_size=world_size)
    mesh = init_device_mesh("cpu", (world_size,))
    torch.manual_seed(0 if action == "save" else 1)
    model = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.ReLU(), torch.nn.Linear(16, 4))
    for layer in (model[0], model[2]):
        fully_shard(layer, mesh=mesh)
    fully_shard(model, mesh=mesh)
    opt = torch.optim.AdamW(model.parameters(), lr=1e-3)
    model(torch.randn(2, 8)).sum().backward()
    opt.step()
    msd, osd = get_state_dict(model, opt)
    sd = {"model": msd, "optim": osd, "step": 3 if action == "save" else 0,
          "rows": distribute_tensor(torch.arange(24.0).reshape(6, 4) * (action == "save"),
                                    mesh, [Shard(0)])}
    if action == "save":
        dcp.save(sd, storage_writer=SharedFileWriter(path))
    else:
        opt.param_groups[0]["lr"] = 0.5
        dcp.load(sd, storage_reader=SharedFileReader(path))
        set_state_dict(model, opt, model_state_dict=sd["model"], optim_state_dict=sd["optim"])
        msd, osd = get_state_dict(model, opt)
    # Plain lists: tensors would cross to the test through shared memory.
    full = {f"model.{k}": v.full_tensor().tolist() for k, v in msd.items()}
    for param, values in osd["state"].items():
        for k, v in values.items():
            full[f"optim.{param}.{k}"] = (v.full_tensor() if hasattr(v, "full_tensor")
                                          else v).tolist()
    return (full, sd["step"], sd["rows"].full_tensor().tolist(),
            [g["lr"] for g in osd["param_groups"]])


def test_fsdp2_model_and_optimizer_load_by_default(tmp_path):
    path = str(tmp_path / "ckpt")
    [(saved, _, _, _), _] = run_ranks(2, fsdp_body, path, "save")
    assert any(k.endswith("exp_avg_sq") for k in saved)
    for values, step, rows, lrs in run_ranks(2, fsdp_body, path, "load"):
        assert values == saved
        assert step == 3 and lrs == [1e-3]
        assert rows == torch.arange(24.0).reshape(6, 4).tolist()


# -- crafted values --------------------------------------------------------------

def entry_index(md, fqn):
    return next(i for i, e in enumerate(md.storage_data) if e[0] == fqn)


def set_entry(item, **values):
    """Changes one entry of the item table: offset, length, checksum, ..."""
    fields = ("fqn", "chunk", "offset", "length", "checksum")

    def change(md):
        i = entry_index(md, item)
        entry = list(md.storage_data[i])
        for k, v in values.items():
            entry[fields.index(k)] = v
        md.storage_data[i] = tuple(entry)
    return change


def replace_entry(fqn, value):
    def change(md):
        md.storage_data[entry_index(md, fqn)] = value
    return change


def setattr_of(getter, attribute, value):
    def change(md):
        setattr(getter(md), attribute, value)
    return change


def tensor_md(fqn):
    return lambda md: md.state_dict_metadata[fqn]


def chunk_md(fqn):
    return lambda md: md.state_dict_metadata[fqn].chunks[0]


def extend_data_file_and_the_item(fqn, length):
    """A byte item of `length` bytes in a sparse data file that long."""
    def change(md, path):
        i = entry_index(md, fqn)
        entry = md.storage_data[i]
        os.truncate(data_path(path), entry[2] + length)
        md.storage_data[i] = (*entry[:3], length, entry[4])
    return change


FILE_END = 1 << 40


@pytest.mark.parametrize("change, message", [
    (set_entry("model.w", offset=-4096), "'model.w' has the negative offset -4096"),
    (set_entry("extra.name", offset=-1), "'extra.name' has the negative offset -1"),
    (set_entry("model.w", offset="4096"), "'model.w' has the offset '4096' (a str)"),
    (set_entry("model.w", offset=4096.0), "'model.w' has the offset 4096.0 (a float)"),
    (set_entry("model.w", offset=True), "'model.w' has the offset True (a bool)"),
    (set_entry("model.w", length=-96), "'model.w' has the negative length -96"),
    (set_entry("model.w", length=None), "'model.w' has the length None"),
    (set_entry("model.w", offset=1 << 63), "ends at byte"),
    (set_entry("model.w", checksum=-1), "'model.w' has the checksum -1"),
    (set_entry("model.w", chunk=(0, -1)), "has the chunk offsets (0, -1), not None"),
    (set_entry("model.w", chunk=[0, 0]), "'model.w' has the chunk offsets [0, 0]"),
    (set_entry("model.w", fqn=7), "is named by a int"),
    (replace_entry("model.w", ("model.w", (0, 0), 4096, 96)), "'model.w' is a tuple of 4"),
    (replace_entry("model.w", ["model.w", (0, 0), 4096, 96, 0]), "is a list, not"),
    (replace_entry("model.w", "model.w"), "is a str, not"),
    (setattr_of(lambda md: md, "storage_data", {"model.w": (4096, 96, 0)}),
     "its storage_data is a dict, not a list"),
    (setattr_of(lambda md: md, "storage_data", None), "its storage_data is a NoneType"),
    # Past the end of the data file, or longer than it.
    (set_entry("model.w", offset=FILE_END), "before the end of tensor 'model.w'"),
    (set_entry("extra.name", length=FILE_END), "before the end of 'extra.name'"),
    (set_entry("extra.name", offset=FILE_END, length=FILE_END),
     "before the end of 'extra.name'"),
    # Overlapping the items after it: read, and damaged.
    (set_entry("extra.name", length=2000), "'extra.name' in the checkpoint"),
    # A tensor's length must be its chunk's shape's.
    (set_entry("model.w", length=3 << 30),
     "tensor 'model.w' is 3221225472 bytes long in the item table, but its shape [6, 4]"),
    (setattr_of(chunk_md("model.w"), "sizes", torch.Size([6 << 20, 4 << 20])),
     "tensor 'model.w' of shape [6, 4] has a chunk at offsets [0, 0] of sizes"),
    (setattr_of(chunk_md("model.w"), "offsets", torch.Size([-1, 0])),
     "tensor 'model.w' of shape [6, 4] has a chunk at offsets [-1, 0]"),
    (setattr_of(chunk_md("model.w"), "offsets", (0, 0)), "offsets are a tuple"),
    (setattr_of(tensor_md("model.w"), "size", torch.Size([-6, 4])),
     "tensor 'model.w' has the shape torch.Size([-6, 4])"),
    (setattr_of(tensor_md("model.w"), "chunks", "chunks"), "tensor 'model.w' has no list"),
    (setattr_of(lambda md: md.state_dict_metadata["model.w"].properties, "dtype", "float32"),
     "tensor 'model.w' has no dtype"),
    (setattr_of(lambda md: md, "state_dict_metadata", []), "state_dict_metadata is a list"),
    (lambda md: md.storage_data.pop(entry_index(md, "extra.step")),
     "its item table has no entry for 'extra.step'"),
    # One list of chunks shared by many tensors: refused before the work.
    (lambda md: [setattr(m, "chunks", chunks)
                 for chunks in [md.state_dict_metadata["model.w"].chunks * 10 ** 6]
                 for m in md.state_dict_metadata.values() if hasattr(m, "chunks")],
     "it names more items than its item table holds"),
    # The save id names the data file: never a path.
    (setattr_of(lambda md: md.storage_meta, "save_id", "../../etc/x"), "names no data file"),
    (setattr_of(lambda md: md.storage_meta, "save_id", 7), "names no data file"),
])
def test_crafted_values_are_errors_naming_the_item(copy, change, message):
    md = record_of(copy)
    change(md)
    recommit(copy, md)
    assert message in refused(copy)
    # Trust is about code, not about values: trusted, the same error.
    assert message in refused(copy, trust_pickles=True)


def test_a_record_longer_than_its_file_is_refused_before_reading(copy):
    with open(os.path.join(copy, _format.RECORD_NAME), "r+b") as f:
        f.seek(16)
        f.write(struct.pack("<Q", 1 << 60))
    with pytest.raises(CheckpointError, match=r"where its header says 1152921504606846976"):
        _format.read_record(copy)


def sparse_body(rank, world_size, port, path, limit):
    # The address space allowed: what the process has now and `limit` more,
    # less than the 3 GiB item: a buffer of its length cannot be made.
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + limit, resource.RLIM_INFINITY))
    warnings.simplefilter("ignore")
    try:
        load(path)
    except BaseException as e:  # noqa: BLE001 - the test reads it
        return type(e).__name__ + ": " + str(e)
    return "loaded"


def test_a_huge_byte_item_in_a_sparse_file_is_refused_without_its_buffer(copy):
    md = record_of(copy)
    extend_data_file_and_the_item("extra.name", 3 << 30)(md, copy)
    recommit(copy, md)
    [outcome] = run_ranks(1, sparse_body, copy, 1 << 30)
    assert "'extra.name' in the checkpoint" in outcome and "is damaged" in outcome, outcome
    assert "MemoryError" not in outcome and "Unable to allocate" not in outcome, outcome
