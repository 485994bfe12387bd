"""The Hugging Face fine-tuning example under torchrun: a GPT-2 sharded with
FSDP2 over backend "orbel", saved by four ranks through SafetensorsWriter,
loaded by from_pretrained in a process of its own (logits bit-equal to the
trained model's) and resumed on two ranks (every value of the model and the
optimizer equal to what was saved)."""
import json
import os
import subprocess
import sys

import pytest

from torchrun_example import ROOT, run_example

pytest.importorskip("transformers")
pytest.importorskip("safetensors")

EXAMPLE = os.path.join(ROOT, "examples", "python", "hf_finetune.py")


def check(directory):
    """The check in a fresh process, with no torchrun around it."""
    return subprocess.run([sys.executable, EXAMPLE, "check", "--dir", str(directory)],
                          capture_output=True, text=True, timeout=240)


def save_check_resume(directory, *model):
    saved = run_example("hf_finetune.py", 4, "save", "--dir", str(directory), *model)
    assert saved.returncode == 0, saved.stdout + saved.stderr
    assert "trained 2 steps on 4 ranks over orbel" in saved.stdout
    checked = check(directory)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "bit-equal to the trained model's" in checked.stdout
    resumed = run_example("hf_finetune.py", 2, "resume", "--dir", str(directory))
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr
    assert ("loaded on 2 ranks over orbel in" in resumed.stdout
            and "every value of the model and the optimizer equal" in resumed.stdout)


def test_tiny_gpt2_saved_sharded_loads_in_transformers_and_resumes(tmp_path):
    # Files small enough that the checkpoint is split and indexed.
    save_check_resume(tmp_path, "--tiny", "--max-shard-size", "200KB")
    index = json.loads((tmp_path / "model.safetensors.index.json").read_text())
    assert "lm_head.weight" not in index["weight_map"]
    assert "transformer.wte.weight" in index["weight_map"]
    assert len(set(index["weight_map"].values())) == 3


def test_a_check_of_other_values_fails(tmp_path):
    """The check sees a checkpoint whose values are not the trained ones."""
    from safetensors.torch import load_file, save_file

    saved = run_example("hf_finetune.py", 4, "save", "--dir", str(tmp_path), "--tiny")
    assert saved.returncode == 0, saved.stdout + saved.stderr
    path = str(tmp_path / "model.safetensors")
    tensors = load_file(path)
    tensors["transformer.ln_f.bias"] = tensors["transformer.ln_f.bias"] + 2 ** -10
    save_file(tensors, path, metadata={"format": "pt"})
    checked = check(tmp_path)
    assert checked.returncode == 1
    assert "gives other logits than the trained model" in checked.stderr


def test_gpt2_from_the_hub(tmp_path):
    """openai-community/gpt2 itself, by name from the Hub, short sequences."""
    save_check_resume(tmp_path, "--model", "openai-community/gpt2", "--seq", "16")
    assert (tmp_path / "tokenizer_config.json").exists()
    assert sorted(n for n in os.listdir(tmp_path) if "safetensors" in n) == ["model.safetensors"]
