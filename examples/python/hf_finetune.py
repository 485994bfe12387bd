"""A Hugging Face causal language model fine-tuned with FSDP2 over our
process group (backend "orbel"), saved once by SafetensorsWriter as the
checkpoint save_pretrained writes plus the optimizer state, then loaded by
transformers' from_pretrained and resumed with DCP on another number of
ranks.

    torchrun --nproc-per-node 4 examples/python/hf_finetune.py save --dir /tmp/ft
    python examples/python/hf_finetune.py check --dir /tmp/ft
    torchrun --nproc-per-node 2 examples/python/hf_finetune.py resume --dir /tmp/ft

save loads --model (a Hub name or a local folder; openai-community/gpt2 by
default) or, with --tiny, builds a 2-layer GPT-2 from scratch; shards every
block and the root with fully_shard on a CPU mesh; trains a few steps;
saves {"model": ..., "optim": ...} with
SafetensorsWriter(dir, fqn_prefix="model."), so the model's tensors go to
model*.safetensors and the optimizer state to orbel's data file, under one
commit record. Rank 0 writes config.json (and the tokenizer, if the model
has one) beside them, the logits of the trained model on a fixed prompt
(expected_logits.pt, computed on a plain unsharded copy) and a digest of
every saved value (saved_digests.pt).

check loads the directory with AutoModelForCausalLM.from_pretrained in a
process of its own and compares its logits with expected_logits.pt, bit for
bit.

resume builds the model from the directory's config with other values,
shards it over the ranks it runs on, loads model and optimizer with
dcp.load(..., storage_reader=SharedFileReader(dir)), compares every value
with saved_digests.pt and trains on.
"""
import argparse
import hashlib
import os
import sys
import time

import torch
import torch.distributed as dist
import torch.distributed.checkpoint as dcp
from torch.distributed.checkpoint.state_dict import (
    StateDictOptions,
    get_model_state_dict,
    get_state_dict,
    set_state_dict,
)
from torch.distributed.device_mesh import init_device_mesh
from torch.distributed.fsdp import fully_shard

import orbel_io  # noqa: F401 - registers the backend "orbel"
from orbel_io.checkpoint import SafetensorsWriter, SharedFileReader

EXPECTED = "expected_logits.pt"
DIGESTS = "saved_digests.pt"
PROMPT = "Checkpoints written by every rank at once load in one process."
# GPT-2's output layer is its input embedding: save_pretrained keeps only
# the embedding, and loading it sets both.
TIED = {"lm_head.weight": "transformer.wte.weight"}


# -- the model ----------------------------------------------------------------

def tiny_config():
    from transformers import GPT2Config
    return GPT2Config(n_layer=2, n_embd=64, n_head=2, n_positions=64, vocab_size=211,
                      bos_token_id=0, eos_token_id=0)


def load_model(opt):
    """The model to fine-tune, the same on every rank; rank 0 fetches it
    first so the others find it in the local cache."""
    from transformers import AutoModelForCausalLM
    if opt.tiny:
        torch.manual_seed(0)
        return AutoModelForCausalLM.from_config(tiny_config())
    model = None
    if dist.get_rank() == 0:
        model = AutoModelForCausalLM.from_pretrained(opt.model)
    dist.barrier()
    return model if model is not None else AutoModelForCausalLM.from_pretrained(opt.model)


def shard(model):
    """FSDP2 over every rank: each transformer block, then the root (which
    holds the embeddings, tied output layer and final norm)."""
    mesh = init_device_mesh("cpu", (dist.get_world_size(),))
    for block in model.transformer.h:
        fully_shard(block, mesh=mesh)
    fully_shard(model, mesh=mesh)
    return model


def train(model, optim, steps, seq, tokens_of, first_step=0):
    """Steps on windows of `tokens_of` (a model with a tokenizer) or on
    random tokens, different on every rank; the last loss."""
    model.train()
    loss = None
    for step in range(first_step, first_step + steps):
        g = torch.Generator().manual_seed(1000 * step + dist.get_rank())
        tokens = batch(tokens_of, model.config.vocab_size, seq, g)
        loss = model(input_ids=tokens, labels=tokens).loss
        loss.backward()
        optim.step()
        optim.zero_grad()
    return loss.item()


def batch(tokens_of, vocab, seq, g):
    if tokens_of is None:
        return torch.randint(0, vocab, (2, seq), generator=g)
    starts = torch.randint(0, len(tokens_of) - seq, (2,), generator=g).tolist()
    return torch.stack([tokens_of[s:s + seq] for s in starts])


def corpus(tokenizer, seq):
    """Text to fine-tune on: this file's own description, tokenized."""
    if tokenizer is None:
        return None
    ids = tokenizer(__doc__, return_tensors="pt").input_ids[0]
    return ids.repeat(-(-(seq + 1) // len(ids)) + 1)


def prompt_ids(opt, tokenizer):
    if tokenizer is not None:
        return tokenizer(PROMPT, return_tensors="pt").input_ids
    return (torch.arange(12) * 7 % tiny_config().vocab_size).unsqueeze(0)


def logits_of(model, ids):
    model.eval()
    with torch.no_grad():
        return model(input_ids=ids).logits


# -- state dicts ----------------------------------------------------------------

def without_tied(model_sd):
    return {k: v for k, v in model_sd.items() if k not in TIED}


def with_tied(model_sd):
    return {**model_sd, **{k: model_sd[v] for k, v in TIED.items() if v in model_sd}}


def whole(model, optim):
    """The unsharded state, on rank 0 (empty elsewhere)."""
    model_sd, optim_sd = get_state_dict(
        model, optim, options=StateDictOptions(full_state_dict=True, cpu_offload=True))
    return {"model": model_sd, "optim": optim_sd}


def digests(value, prefix=""):
    """Every leaf of a nested state dict as a short fingerprint of its exact
    value: a gpt2 with AdamW's state is too large to keep a second copy of."""
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            out.update(digests(v, f"{prefix}{k}."))
        return out
    if isinstance(value, (list, tuple)):
        out = {}
        for i, v in enumerate(value):
            out.update(digests(v, f"{prefix}{i}."))
        return out
    if isinstance(value, torch.Tensor):
        raw = value.detach().reshape(-1).view(torch.uint8).numpy().tobytes()
        return {prefix.rstrip("."): (str(value.dtype), tuple(value.shape),
                                     hashlib.sha256(raw).hexdigest())}
    return {prefix.rstrip("."): repr(value)}


def differences(a, b):
    return sorted(k for k in a.keys() | b.keys() if a.get(k) != b.get(k))


# -- the subcommands --------------------------------------------------------------

def save(opt):
    model = load_model(opt)
    tokenizer = None if opt.tiny else _tokenizer(opt.model)
    shard(model)
    optim = torch.optim.AdamW(model.parameters(), lr=opt.lr)
    loss = train(model, optim, opt.steps, opt.seq, corpus(tokenizer, opt.seq))
    model_sd, optim_sd = get_state_dict(model, optim)  # this rank's shards
    t0 = time.perf_counter()
    dcp.save({"model": without_tied(model_sd), "optim": optim_sd},
             storage_writer=SafetensorsWriter(opt.dir, fqn_prefix="model.",
                                              max_shard_size=opt.max_shard_size))
    seconds = time.perf_counter() - t0
    full = whole(model, optim)
    if dist.get_rank() == 0:
        model.config.save_pretrained(opt.dir)
        if tokenizer is not None:
            tokenizer.save_pretrained(opt.dir)
        ids = prompt_ids(opt, tokenizer)
        torch.save({"ids": ids, "logits": logits_of(plain_copy(model.config, full["model"]), ids)},
                   os.path.join(opt.dir, EXPECTED))
        torch.save(digests(full), os.path.join(opt.dir, DIGESTS))
        files = sorted(n for n in os.listdir(opt.dir) if "safetensors" in n or n.startswith("orbel"))
        print(f"trained {opt.steps} steps on {dist.get_world_size()} ranks over "
              f"{dist.get_backend()} (loss {loss:.4f}); saved in {seconds:.3f} s: {', '.join(files)}")
    return 0


def plain_copy(config, full_model_sd):
    """An unsharded model holding the trained values, to compute what
    from_pretrained must reproduce."""
    from transformers import AutoModelForCausalLM
    copy = AutoModelForCausalLM.from_config(config)
    copy.load_state_dict(full_model_sd)
    return copy


def _tokenizer(name):
    """The model's tokenizer, or None for a folder of weights without one
    (fixed ids then stand in for text)."""
    from transformers import AutoTokenizer
    try:
        tokenizer = AutoTokenizer.from_pretrained(name)
    except (OSError, ValueError):
        return None
    # Without its vocabulary files transformers builds one that knows no word.
    return tokenizer if tokenizer(PROMPT).input_ids else None


def check(opt):
    from transformers import AutoModelForCausalLM
    # The same thread count as torchrun's ranks, so each sum adds its terms
    # in the same order.
    torch.set_num_threads(1)
    expected = torch.load(os.path.join(opt.dir, EXPECTED), weights_only=True)
    model = AutoModelForCausalLM.from_pretrained(opt.dir)
    logits = logits_of(model, expected["ids"])
    if not torch.equal(logits, expected["logits"]):
        diff = (logits - expected["logits"]).abs().max().item()
        print(f"from_pretrained({opt.dir}) gives other logits than the trained model: "
              f"largest difference {diff:g}", file=sys.stderr)
        return 1
    print(f"from_pretrained({opt.dir}): logits of shape {tuple(logits.shape)} on the prompt "
          "bit-equal to the trained model's")
    return 0


def resume(opt):
    from transformers import AutoConfig, AutoModelForCausalLM
    torch.manual_seed(1)  # other values than the checkpoint's
    model = shard(AutoModelForCausalLM.from_config(AutoConfig.from_pretrained(opt.dir)))
    optim = torch.optim.AdamW(model.parameters(), lr=opt.lr * 10)  # lr comes from the checkpoint
    model_sd, optim_sd = get_state_dict(model, optim)
    state = {"model": without_tied(model_sd), "optim": optim_sd}
    t0 = time.perf_counter()
    dcp.load(state, storage_reader=SharedFileReader(opt.dir))
    seconds = time.perf_counter() - t0
    set_state_dict(model, optim, model_state_dict=with_tied(state["model"]),
                   optim_state_dict=state["optim"])

    loaded = whole(model, optim)
    verdict = [None]
    if dist.get_rank() == 0:
        saved = torch.load(os.path.join(opt.dir, DIGESTS), weights_only=True)
        verdict[0] = differences(saved, digests(loaded))
    dist.broadcast_object_list(verdict, src=0)
    if verdict[0]:
        print(f"rank {dist.get_rank()}: loaded values differ from the saved ones: "
              f"{verdict[0][:10]}", file=sys.stderr)
        return 1
    loss = train(model, optim, opt.steps, opt.seq, corpus(_tokenizer(opt.dir), opt.seq),
                 first_step=opt.steps)
    if dist.get_rank() == 0:
        print(f"loaded on {dist.get_world_size()} ranks over {dist.get_backend()} in "
              f"{seconds:.3f} s: every value of the model and the optimizer equal to the "
              f"saved ones; trained {opt.steps} more steps (loss {loss:.4f})")
    return 0


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("action", choices=["save", "check", "resume"])
    p.add_argument("--dir", required=True, help="the checkpoint directory (shared by all ranks)")
    p.add_argument("--model", default="openai-community/gpt2",
                   help="a GPT-2 model's Hub name or local folder, to fine-tune")
    p.add_argument("--tiny", action="store_true",
                   help="a 2-layer GPT-2 built from scratch instead: nothing to download")
    p.add_argument("--steps", type=int, default=2, help="training steps (each run)")
    p.add_argument("--seq", type=int, default=32, help="tokens per sequence")
    p.add_argument("--lr", type=float, default=1e-4)
    p.add_argument("--max-shard-size", default="50GB",
                   help="the largest safetensors file, as save_pretrained takes it")
    return p.parse_args(argv)


def main(argv):
    opt = parse(argv)
    if opt.action == "check":
        return check(opt)
    # Every collective of the job goes through our backend: FSDP's
    # all-gathers and reduce-scatters, and DCP's planning.
    dist.init_process_group("orbel")
    try:
        return save(opt) if opt.action == "save" else resume(opt)
    finally:
        dist.destroy_process_group()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
