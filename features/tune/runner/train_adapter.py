# /// script
# requires-python = ">=3.11"
# dependencies = [
#   "torch>=2.6",
#   "transformers>=4.57",
#   "peft>=0.17",
#   "trl>=0.24",
#   "datasets>=4.0",
#   "accelerate>=1.10",
#   "bitsandbytes>=0.45",
#   "sentencepiece>=0.2",
#   "safetensors>=0.4",
#   "numpy>=1.26",
# ]
# ///
"""Trains a LoRA adapter on a job's train rows and converts it to GGUF.

Run by the runner with uv inside the job's folder; the adapter, its GGUF
and the receipt adapter.json land in --out.
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import time

ROLES = ("system", "user", "assistant")
SKIP_MODULES = re.compile(r"vision|audio|visual|image|multi_modal|mm_|embed_vision|embed_audio|lm_head", re.I)


def die(msg):
    print(msg, file=sys.stderr)
    sys.exit(1)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def read_rows(path):
    rows = []
    if not path:
        return rows
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if not line.strip():
                continue
            row = json.loads(line)
            msgs = row.get("messages") if isinstance(row, dict) else None
            if not isinstance(msgs, list) or len(msgs) < 2 or not isinstance(msgs[-1], dict) \
                    or msgs[-1].get("role") != "assistant":
                die(f"{path}:{n}: a row is messages ending with the assistant's answer")
            for m in msgs:
                if not isinstance(m, dict) or m.get("role") not in ROLES or not isinstance(m.get("content"), str):
                    die(f"{path}:{n}: unexpected message")
            rows.append({"prompt": msgs[:-1], "completion": [msgs[-1]]})
    return rows


def base_gguf_from_ollama(tag):
    if not tag:
        return ""
    try:
        out = subprocess.run([os.environ.get("QVL_OLLAMA") or "ollama", "show", tag, "--modelfile"],
                             capture_output=True, text=True, timeout=30, check=True).stdout
    except Exception:
        return ""
    for line in out.splitlines():
        if line.startswith("FROM ") and line[5:].strip().startswith("/"):
            return line[5:].strip()
    return ""


def linear_targets(model):
    import torch
    kinds = [torch.nn.Linear]
    try:
        import bitsandbytes as bnb
        kinds += [bnb.nn.Linear4bit, bnb.nn.Linear8bitLt]
    except Exception:
        pass
    names = set()
    for path, module in model.named_modules():
        if isinstance(module, tuple(kinds)) and not SKIP_MODULES.search(path):
            names.add(path.split(".")[-1])
    return sorted(names)


def align_arch(adapter_gguf, base_gguf):
    import gguf
    base = gguf.GGUFReader(base_gguf)
    ad = gguf.GGUFReader(adapter_gguf)
    def arch(r):
        f = r.fields.get("general.architecture")
        return bytes(f.parts[f.data[0]]).decode() if f else ""
    base_arch, ad_arch = arch(base), arch(ad)
    if base_arch == ad_arch:
        return ad_arch
    base_names = {t.name for t in base.tensors}
    missing = [t.name.split(".lora_")[0] for t in ad.tensors if t.name.split(".lora_")[0] not in base_names]
    if missing:
        die(f"the adapter is for {ad_arch} and the base GGUF is {base_arch}; the base lacks {', '.join(missing[:3])}")
    w = gguf.GGUFWriter(adapter_gguf + ".tmp", base_arch)
    for key, field in ad.fields.items():
        if key.startswith("GGUF.") or key == "general.architecture":
            continue
        new_key = base_arch + key[len(ad_arch):] if key.startswith(ad_arch + ".") else key
        w.add_key_value(new_key, field.contents(), field.types[0])
    for t in ad.tensors:
        w.add_tensor(t.name, t.data, raw_dtype=t.tensor_type)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    os.replace(adapter_gguf + ".tmp", adapter_gguf)
    print(f"adapter architecture {ad_arch} aligned to {base_arch}: the base GGUF has every tensor the adapter touches")
    return base_arch


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--train", required=True)
    p.add_argument("--holdout", default="")
    p.add_argument("--base-hf", required=True)
    p.add_argument("--revision", default=None)
    p.add_argument("--base-gguf", default="")
    p.add_argument("--ollama-base", default="")
    p.add_argument("--out", required=True)
    p.add_argument("--epochs", type=float, default=2)
    p.add_argument("--rank", type=int, default=16)
    p.add_argument("--lr", type=float, default=2e-4)
    p.add_argument("--max-length", type=int, default=1024)
    p.add_argument("--batch", type=int, default=2)
    p.add_argument("--accum", type=int, default=8)
    p.add_argument("--bits", type=int, choices=(4, 16), default=4)
    p.add_argument("--seed", type=int, default=15739)
    p.add_argument("--llama-cpp", default=os.environ.get("QVL_LLAMA_CPP", ""))
    a = p.parse_args()

    os.makedirs(a.out, exist_ok=True)
    convert = os.path.join(a.llama_cpp, "convert_lora_to_gguf.py") if a.llama_cpp else ""
    if not convert or not os.path.isfile(convert):
        die("llama.cpp checkout not found: pass --llama-cpp or set QVL_LLAMA_CPP to a folder with "
            "convert_lora_to_gguf.py")
    train_rows = read_rows(a.train)
    holdout_rows = read_rows(a.holdout)
    if not train_rows:
        die("the train file has no rows")

    import torch
    if not torch.cuda.is_available():
        die("no CUDA GPU: this trainer is the Linux and NVIDIA lane")
    from datasets import Dataset
    from huggingface_hub import snapshot_download
    from peft import LoraConfig, get_peft_model, prepare_model_for_kbit_training
    from transformers import AutoModelForCausalLM, AutoTokenizer, BitsAndBytesConfig
    from trl import SFTConfig, SFTTrainer

    base_dir = snapshot_download(a.base_hf, revision=a.revision,
                                 allow_patterns=["*.json", "*.safetensors", "*.txt", "*.model", "*.jinja", "*.py"])
    tok = AutoTokenizer.from_pretrained(base_dir)
    if tok.pad_token is None:
        tok.pad_token = tok.eos_token
    kw = {"torch_dtype": torch.bfloat16, "device_map": {"": 0}}
    if a.bits == 4:
        kw["quantization_config"] = BitsAndBytesConfig(load_in_4bit=True, bnb_4bit_quant_type="nf4",
                                                       bnb_4bit_use_double_quant=True,
                                                       bnb_4bit_compute_dtype=torch.bfloat16)
        method = "qlora-nf4"
    else:
        method = "lora-bf16"
    model = AutoModelForCausalLM.from_pretrained(base_dir, **kw)
    if a.bits == 4:
        model = prepare_model_for_kbit_training(model, use_gradient_checkpointing=True)
    targets = linear_targets(model)
    if not targets:
        die("no linear layers found to adapt")
    model = get_peft_model(model, LoraConfig(r=a.rank, lora_alpha=2 * a.rank, lora_dropout=0.05,
                                             target_modules=targets, task_type="CAUSAL_LM"))

    cfg = SFTConfig(output_dir=os.path.join(a.out, "run"), num_train_epochs=a.epochs,
                    per_device_train_batch_size=a.batch, gradient_accumulation_steps=a.accum,
                    gradient_checkpointing=True, learning_rate=a.lr, lr_scheduler_type="cosine", warmup_steps=3,
                    bf16=True, logging_steps=5, save_strategy="no", max_length=a.max_length, seed=a.seed,
                    report_to=[], completion_only_loss=True)
    trainer = SFTTrainer(model=model, args=cfg, train_dataset=Dataset.from_list(train_rows),
                         eval_dataset=Dataset.from_list(holdout_rows) if holdout_rows else None,
                         processing_class=tok)
    before = trainer.evaluate()["eval_loss"] if holdout_rows else None
    started = time.time()
    train_loss = trainer.train().training_loss
    seconds = round(time.time() - started, 1)
    after = trainer.evaluate()["eval_loss"] if holdout_rows else None

    adapter_dir = os.path.join(a.out, "adapter")
    model.save_pretrained(adapter_dir)
    tok.save_pretrained(adapter_dir)
    gguf_path = os.path.join(a.out, "adapter.gguf")
    subprocess.run([sys.executable, convert, "--base", base_dir, "--outtype", "f16", "--outfile", gguf_path,
                    adapter_dir], check=True)

    base_gguf = a.base_gguf or base_gguf_from_ollama(a.ollama_base)
    arch = align_arch(gguf_path, base_gguf) if base_gguf else None

    versions = {}
    for name in ("torch", "transformers", "peft", "trl", "bitsandbytes", "datasets"):
        try:
            versions[name] = __import__(name).__version__
        except Exception:
            pass
    receipt = {
        "stub": False, "baseHf": a.base_hf, "revision": a.revision, "ollamaBase": a.ollama_base, "method": method,
        "rank": a.rank, "epochs": a.epochs, "lr": a.lr, "seed": a.seed, "rows": len(train_rows),
        "holdoutRows": len(holdout_rows), "trainSha256": sha256(a.train),
        "holdoutSha256": sha256(a.holdout) if holdout_rows else None, "trainLoss": train_loss,
        "holdoutLossBefore": before, "holdoutLossAfter": after, "seconds": seconds,
        "gpu": torch.cuda.get_device_name(0), "gguf": "adapter.gguf", "ggufArch": arch, "baseGguf": base_gguf,
        "ggufSha256": sha256(gguf_path), "ggufBytes": os.path.getsize(gguf_path), "versions": versions,
    }
    with open(os.path.join(a.out, "adapter.json"), "w", encoding="utf-8") as f:
        json.dump(receipt, f, indent=2)
        f.write("\n")
    print(json.dumps({"rows": len(train_rows), "trainLoss": train_loss, "holdoutLossBefore": before,
                      "holdoutLossAfter": after, "seconds": seconds}))


if __name__ == "__main__":
    main()
